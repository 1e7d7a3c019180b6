// Engine benchmark: times INSERT, primary-key lookups, full scans, a WHERE on
// a column without a key, ORDER BY, DISTINCT and a two-table join against a
// running veskd over its UNIX socket, one client at a time, the cost of a
// whole connection over TCP beside one over the UNIX socket, and beside them
// a bare socket loop that sends the same packets one write each from its
// server side, so each figure can be read against that floor. The client reads both
// as the engine's client library does: one read takes whatever has arrived.
// Given a gateway login, the trivial query and the full scans also run
// through vsk_tevsrv as a corvane client over TCP, batch for batch beside
// the same queries straight to the engine.
//
//   vesk_bench [--socket PATH] [--db NAME] [--sizes 1000,10000,100000]
//              [--server-cpu N]   (the CPU the engine runs on, for the floor)
//              [--gateway USER/PASSWORD] [--gateway-port N]
#include "coding_be.h"
#include "fd_io.h"
#include "packet_io.h"
#include "tup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Packets = std::vector<std::string>;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool writeFull(int fd, const char *buf, size_t n) {
    return writeAll(fd, buf, n) == 0;
}

// A socket read as the engine's client library reads it: one read takes
// whatever has arrived, and packets or elements are then taken from the
// buffer.
class Stream {
  public:
    explicit Stream(int fd = -1) : fd_(fd) {}
    int fd() const { return fd_; }
    void open(int fd) {
        fd_ = fd;
        pos_ = end_ = 0;
    }
    // At least n unread bytes; false when the stream ends first.
    bool need(size_t n) {
        while (end_ - pos_ < n) {
            if (pos_ > 0) {
                memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
                end_ -= pos_;
                pos_ = 0;
            }
            if (buf_.size() < n)
                buf_.resize(n);
            ssize_t got = read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
        }
        return true;
    }
    const char *data() const { return buf_.data() + pos_; }
    void skip(size_t n) { pos_ += n; }

  private:
    int fd_;
    std::vector<char> buf_ = std::vector<char>(65536);
    size_t pos_ = 0;
    size_t end_ = 0;
};

// One packet in one write, as the server sends its replies.
bool writePacket(int fd, const std::string &text) {
    std::string out(4, '\0');
    putInt32LE(reinterpret_cast<unsigned char *>(out.data()), static_cast<int32_t>(text.size()));
    out += text;
    return writeFull(fd, out.data(), out.size());
}

bool readPacket(Stream &in, std::string &text) {
    if (!in.need(4))
        return false;
    int32_t n = getInt32LE(reinterpret_cast<const unsigned char *>(in.data()));
    if (n < 0 || n > MAX_PACKET_LEN || !in.need(4 + static_cast<size_t>(n)))
        return false;
    text.assign(in.data() + 4, static_cast<size_t>(n));
    in.skip(4 + static_cast<size_t>(n));
    return true;
}

// Reads one whole reply: an error, a plain status, or a result set up to its
// second end marker. The rows are counted, and kept when out is given.
bool readReply(Stream &in, long *rows, Packets *out) {
    std::string p;
    if (!readPacket(in, p))
        return false;
    if (out)
        out->push_back(p);
    *rows = 0;
    bool result = p.size() > 3 && p.compare(0, 2, "1:") == 0 && p != "1:\n";
    if (!result)
        return true;
    int ends = 0;
    while (ends < 2) {
        if (!readPacket(in, p))
            return false;
        if (out)
            out->push_back(p);
        if (p == "-100:\n")
            ends++;
        else if (p.compare(0, 3, "-1:") == 0)
            return true;
        else if (ends == 0)
            (*rows)++;
    }
    return true;
}

// Batches of requests: the median batch stands for the run, so that a
// moment of load elsewhere on the machine does not decide a figure.
struct Timing {
    double seconds = 0;
    long count = 0;              // requests
    long rows = 0;               // rows received
    std::vector<double> batchUs; // microseconds per request, one per batch
    void add(const Timing &batch) {
        seconds += batch.seconds;
        count += batch.count;
        rows += batch.rows;
        if (batch.count)
            batchUs.push_back(batch.seconds / batch.count * 1e6);
    }
    double perRequestUs() const {
        if (batchUs.empty())
            return 0;
        std::vector<double> v = batchUs;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    double rowsPerRequest() const { return count ? static_cast<double>(rows) / count : 0; }
    double rowsPerSecond() const { return rowsPerRequest() / perRequestUs() * 1e6; }
};

// Sends each request text and reads its whole reply, timing the lot.
Timing timeRequests(Stream &in, const std::vector<std::string> &texts) {
    Timing t;
    double start = now();
    for (const std::string &text : texts) {
        long rows = 0;
        if (!writePacket(in.fd(), text) || !readReply(in, &rows, nullptr)) {
            fprintf(stderr, "vesk_bench: connection lost\n");
            exit(1);
        }
        t.rows += rows;
        t.count++;
    }
    t.seconds = now() - start;
    return t;
}

class Engine {
  public:
    bool open(const std::string &path) {
        in_.open(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (in_.fd() < 0 || connect(in_.fd(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return false;
        std::string greeting;
        if (!readPacket(in_, greeting))
            return false;
        const passwd *pw = getpwuid(getuid());
        if (!writePacket(in_.fd(), std::string(pw ? pw->pw_name : "root") + "\n"))
            return false;
        std::string ack;
        return readPacket(in_, ack) && ack == "-100:\n";
    }
    // One request; the whole reply, or the error text in reply[0].
    Packets command(int code, const std::string &arg) {
        Packets reply;
        long rows;
        if (!writePacket(in_.fd(), std::to_string(code) + ":" + arg + "\n") ||
            !readReply(in_, &rows, &reply))
            reply = {"-1:connection lost\n"};
        return reply;
    }
    Packets query(const std::string &sql) { return command(CMD_QUERY, sql); }
    // Runs each query once and times the lot.
    Timing time(const std::vector<std::string> &sql) {
        std::vector<std::string> texts;
        for (const std::string &s : sql)
            texts.push_back("3:" + s + "\n");
        return timeRequests(in_, texts);
    }

  private:
    Stream in_;
};

// A corvane client of the gateway: request messages of one string element,
// and replies walked element by element without keeping them, counting the
// rows of a result reply.
class Gateway {
  public:
    struct Reply {
        bool ok = false;    // the whole reply arrived and could be walked
        int32_t status = 0; // its second number: 0 unless the statement failed
        std::string text;   // its third element when that is a string
        long rows = 0;      // rows of a result reply
    };

    bool open(int port, const std::string &login, const std::string &db) {
        in_.open(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (in_.fd() < 0 || connect(in_.fd(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return false;
        int on = 1;
        setsockopt(in_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Reply r = ask(login + " vesk_bench 0 0 0");
        if (!r.ok || r.status != 0) {
            fprintf(stderr, "vesk_bench: gateway login refused: %s\n", r.text.c_str());
            return false;
        }
        r = ask("connect " + db);
        if (!r.ok || r.status != 0) {
            fprintf(stderr, "vesk_bench: gateway connect %s: %s\n", db.c_str(), r.text.c_str());
            return false;
        }
        return true;
    }
    Reply ask(const std::string &statement) {
        Reply r;
        if (send(statement))
            readReply(r);
        return r;
    }
    // Runs each statement once and times the lot.
    Timing time(const std::vector<std::string> &statements) {
        Timing t;
        double start = now();
        for (const std::string &s : statements) {
            Reply r = ask(s);
            if (!r.ok || r.status != 0) {
                fprintf(stderr, "vesk_bench: gateway: %s: %s\n", s.c_str(),
                        r.ok ? r.text.c_str() : "connection lost");
                exit(1);
            }
            t.rows += r.rows;
            t.count++;
        }
        t.seconds = now() - start;
        return t;
    }

  private:
    static void word(std::string &out, int32_t v) {
        unsigned char b[BE32_SIZE];
        put_be32(b, 0, v);
        out.append(reinterpret_cast<char *>(b), BE32_SIZE);
    }
    // Two header numbers the gateway ignores, one element: the statement
    // and its NUL.
    bool send(const std::string &statement) {
        std::string m;
        for (int32_t v : {0, 0, 1, TUP_STRING, static_cast<int32_t>(statement.size() + 1)})
            word(m, v);
        m += statement;
        m.push_back('\0');
        return writeFull(in_.fd(), m.data(), m.size());
    }
    bool take(int32_t &v) {
        if (!in_.need(4))
            return false;
        v = get_be32({reinterpret_cast<const unsigned char *>(in_.data()), 4}, 0);
        in_.skip(4);
        return true;
    }
    bool skipBytes(int32_t n, std::string *keep = nullptr) {
        if (n < 0 || !in_.need(static_cast<size_t>(n)))
            return false;
        if (keep)
            keep->assign(in_.data(), strnlen(in_.data(), static_cast<size_t>(n)));
        in_.skip(static_cast<size_t>(n));
        return true;
    }
    // One element; its number, string text or array count where asked.
    bool element(int depth, int32_t *number = nullptr, std::string *text = nullptr,
                 long *count = nullptr) {
        int32_t type = 0, v = 0;
        if (depth > 8 || !take(type))
            return false;
        switch (type) {
        case TUP_NULL:
            return true;
        case TUP_NUMBER:
            if (!take(v))
                return false;
            if (number)
                *number = v;
            return true;
        case TUP_STRING:
        case TUP_BINARY:
            return take(v) && skipBytes(v, type == TUP_STRING ? text : nullptr);
        case TUP_ARRAY:
            if (!take(v) || v < 0)
                return false;
            if (count)
                *count = v;
            for (int32_t i = 0; i < v; i++)
                if (!element(depth + 1))
                    return false;
            return true;
        default:
            return false;
        }
    }
    // Message type, then one array: last mark, status, text, ...; the rows
    // of a result reply are its 13th element.
    void readReply(Reply &r) {
        int32_t type = 0, count = 0;
        if (!take(type) || type != 0 || !take(type) || type != TUP_ARRAY || !take(count))
            return;
        for (int32_t i = 0; i < count; i++) {
            int32_t *number = i == 1 ? &r.status : nullptr;
            std::string *text = i == 2 ? &r.text : nullptr;
            long *rows = i == 12 ? &r.rows : nullptr;
            if (!element(1, number, text, rows))
                return;
        }
        r.ok = true;
    }

    Stream in_;
};

constexpr double BUDGET_SECONDS = 1.0;

// The CPU that the floor's server side runs on: the engine's, when the
// engine was placed on one, so that both servers wake their client alike.
int floorCpu = -1;

// The floor: a child answers each request packet with the given reply
// packets, one write each, and the parent reads them as it reads the engine.
class Floor {
  public:
    explicit Floor(const Packets &reply) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            perror("socketpair");
            exit(1);
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(sv[0]);
            if (floorCpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(floorCpu, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            Stream in(sv[1]);
            std::string req;
            while (readPacket(in, req))
                for (const std::string &p : reply)
                    if (!writePacket(sv[1], p))
                        _exit(1);
            _exit(0);
        }
        close(sv[1]);
        in_.open(sv[0]);
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;
    ~Floor() {
        close(in_.fd());
        waitpid(pid_, nullptr, 0);
    }
    Timing run(const std::string &request, long times) {
        return timeRequests(in_, std::vector<std::string>(static_cast<size_t>(times), request));
    }

  private:
    pid_t pid_ = -1;
    Stream in_;
};

// One connection as a client lives it: connect, the greeting, the
// handshake, Quit, and the server's close.
bool connectionCycle(bool tcp, const std::string &path, const std::string &user) {
    Stream in(socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0));
    int rc = -1;
    if (tcp) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(ENGINE_PORT);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(in.fd(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } else {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        rc = connect(in.fd(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    std::string p;
    bool ok = rc == 0 && readPacket(in, p) && p.compare(0, 2, "0:") == 0 &&
              writePacket(in.fd(), user + "\n") && readPacket(in, p) && p == "-100:\n" &&
              writePacket(in.fd(), "1:\n") && !in.need(1);
    close(in.fd());
    return ok;
}

// Connections over TCP and over the UNIX socket, batch for batch, so that
// both see the same load on the machine; the median batch of each.
void connectionLine(const std::string &path) {
    const passwd *pw = getpwuid(getuid());
    const std::string user = pw ? pw->pw_name : "root";
    Timing unixSide, tcpSide;
    while (unixSide.count < 1000 || unixSide.seconds + tcpSide.seconds < 2 * BUDGET_SECONDS) {
        for (bool tcp : {false, true}) {
            Timing batch;
            double start = now();
            for (int i = 0; i < 50; i++) {
                if (!connectionCycle(tcp, path, user)) {
                    fprintf(stderr, "vesk_bench: %s connection failed\n", tcp ? "TCP" : "UNIX");
                    exit(1);
                }
                batch.count++;
            }
            batch.seconds = now() - start;
            (tcp ? tcpSide : unixSide).add(batch);
        }
    }
    printf("connect-greeting-handshake-quit cycles: UNIX socket %.0f per second, TCP %.0f per "
           "second; TCP %.2fx UNIX\n",
           1e6 / unixSide.perRequestUs(), 1e6 / tcpSide.perRequestUs(),
           tcpSide.perRequestUs() / unixSide.perRequestUs());
}

bool failed(const Packets &reply) {
    return reply.empty() || reply[0].compare(0, 3, "-1:") == 0;
}

void must(const Packets &reply, const std::string &what) {
    if (failed(reply)) {
        fprintf(stderr, "vesk_bench: %s: %s", what.c_str(),
                reply.empty() ? "\n" : reply[0].c_str());
        exit(1);
    }
}

struct Measured {
    Timing engine;
    Timing floor;
    Timing gateway;
};

// Runs batches of requests from pool until the time budget is spent and at
// least min requests ran, or, with once, through pool once. Given a floor
// reply, a floor batch of the same size follows each engine batch, and given
// a gateway, the same batch through it, so that all see the same load on the
// machine.
Measured measure(Engine &e, const std::vector<std::string> &pool, int batchSize, long min,
                 bool once, const Packets *floorReply = nullptr, Gateway *gateway = nullptr) {
    Measured m;
    std::optional<Floor> floor;
    if (floorReply)
        floor.emplace(*floorReply);
    const std::string floorRequest = "3:" + pool[pool.size() / 2] + "\n";
    size_t next = 0;
    for (;;) {
        if (once ? next >= pool.size()
                 : m.engine.count >= min && m.engine.seconds >= BUDGET_SECONDS)
            break;
        std::vector<std::string> batch;
        for (int i = 0; i < batchSize && (!once || next < pool.size()); i++)
            batch.push_back(pool[next++ % pool.size()]);
        m.engine.add(e.time(batch));
        if (floor)
            m.floor.add(floor->run(floorRequest, static_cast<long>(batch.size())));
        if (gateway)
            m.gateway.add(gateway->time(batch));
    }
    return m;
}

void ratioLine(const char *label, const Measured &m) {
    const Timing &engine = m.engine;
    const Timing &floor = m.floor;
    printf("%s: %.0f per second, %.1f us each; floor %.1f us; %.2fx floor\n", label,
           1e6 / engine.perRequestUs(), engine.perRequestUs(), floor.perRequestUs(),
           engine.perRequestUs() / floor.perRequestUs());
}

void gatewayLine(const char *label, const Measured &m) {
    printf("%s through the gateway (corvane, TCP): %.0f per second, %.1f us each; engine direct "
           "%.1f us; %.2fx direct\n",
           label, 1e6 / m.gateway.perRequestUs(), m.gateway.perRequestUs(), m.engine.perRequestUs(),
           m.gateway.perRequestUs() / m.engine.perRequestUs());
}

std::vector<long> parseSizes(const std::string &text) {
    std::vector<long> sizes;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        sizes.push_back(std::stol(item));
    return sizes;
}

constexpr int DIM_ROWS = 100;

void benchSize(Engine &e, Gateway *gw, long n, std::mt19937 &rng) {
    std::string t = "b" + std::to_string(n);
    e.query("DROP TABLE " + t);
    must(e.query("CREATE TABLE " + t + " (id INT PRIMARY KEY, v INT, g INT, s CHAR(16))"),
         "create " + t);

    // v is a permutation of the ids, so a WHERE on it finds one row.
    std::vector<std::string> inserts;
    for (long i = 0; i < n; i++) {
        long v = (i * 7919) % n;
        inserts.push_back("INSERT INTO " + t + " (id, v, g, s) VALUES (" + std::to_string(i) +
                          ", " + std::to_string(v) + ", " + std::to_string(i % DIM_ROWS) +
                          ", 'row " + std::to_string(i) + "')");
    }
    const Packets ok = {"1:\n"};
    std::string label = "N=" + std::to_string(n) + " INSERT";
    ratioLine(label.c_str(), measure(e, inserts, 50, 0, true, &ok));

    std::uniform_int_distribution<long> pick(0, n - 1);
    std::vector<std::string> lookups;
    for (int i = 0; i < 1000; i++)
        lookups.push_back("SELECT s FROM " + t + " WHERE id = " + std::to_string(pick(rng)));
    Packets lookupReply = e.query(lookups[lookups.size() / 2]);
    must(lookupReply, lookups[lookups.size() / 2]);
    label = "N=" + std::to_string(n) + " primary-key lookup";
    ratioLine(label.c_str(), measure(e, lookups, 20, 200, false, &lookupReply));

    std::string scan = "SELECT * FROM " + t;
    Packets scanReply = e.query(scan);
    must(scanReply, scan);
    Measured full = measure(e, {scan}, 1, 3, false, &scanReply, gw);
    printf("N=%ld full-scan SELECT: %.0f rows per second received; floor %.0f rows per second; "
           "%.2fx floor\n",
           n, full.engine.rowsPerSecond(), full.floor.rowsPerSecond(),
           full.engine.perRequestUs() / full.floor.perRequestUs());
    // The gateway sends at most 62500 values in one result reply.
    if (gw)
        printf("N=%ld full-scan SELECT through the gateway (corvane, TCP): %.0f rows per second "
               "received (%.0f rows a reply); engine direct %.0f rows per second; %.2fx direct\n",
               n, full.gateway.rowsPerSecond(), full.gateway.rowsPerRequest(),
               full.engine.rowsPerSecond(),
               full.gateway.rowsPerSecond() / full.engine.rowsPerSecond());

    std::vector<std::string> wheres;
    for (int i = 0; i < 1000; i++)
        wheres.push_back("SELECT id FROM " + t + " WHERE v = " + std::to_string(pick(rng)));
    Timing wh = measure(e, wheres, 5, 20, false).engine;
    printf("N=%ld WHERE on a column without a key: %.0f queries per second, %.3f ms each\n", n,
           1e6 / wh.perRequestUs(), wh.perRequestUs() / 1e3);

    // Each orders or sifts all n rows and receives them all; a slow one runs
    // once, a fast one for the time budget.
    const std::vector<std::pair<const char *, std::string>> sifts = {
        {"ORDER BY", "SELECT id, v FROM " + t + " ORDER BY v DESC"},
        {"DISTINCT", "SELECT DISTINCT g, s FROM " + t},
    };
    for (const auto &[what, sql] : sifts) {
        Timing st = measure(e, {sql}, 1, 1, false).engine;
        printf("N=%ld %s of %ld rows: %.4f s, %.0f rows per second\n", n, what, n,
               st.perRequestUs() / 1e6, st.rowsPerSecond());
        if (static_cast<long>(st.rowsPerRequest()) != n) {
            fprintf(stderr, "vesk_bench: %s: %.0f rows, not %ld\n", sql.c_str(),
                    st.rowsPerRequest(), n);
            exit(1);
        }
    }

    std::string join = "SELECT " + t + ".id, d.name FROM " + t + ", d WHERE " + t + ".g = d.id";
    Timing jn = e.time({join});
    printf("N=%ld two-table join (%ld x %d rows, %ld out): %.3f s, %.0f rows per second\n", n, n,
           DIM_ROWS, jn.rows, jn.seconds, jn.rows / jn.seconds);

    e.query("DROP TABLE " + t);
}

} // namespace

int main(int argc, char **argv) {
    std::string socketPath = ENGINE_SOCKET_PATH;
    std::string db = "bench";
    std::vector<long> sizes = {1000, 10000, 100000};
    std::string gatewayLogin;
    int gatewayPort = 11008;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--socket")
            socketPath = argv[i + 1];
        else if (opt == "--db")
            db = argv[i + 1];
        else if (opt == "--sizes")
            sizes = parseSizes(argv[i + 1]);
        else if (opt == "--server-cpu")
            floorCpu = std::stoi(argv[i + 1]);
        else if (opt == "--gateway")
            gatewayLogin = argv[i + 1];
        else if (opt == "--gateway-port")
            gatewayPort = std::stoi(argv[i + 1]);
        else {
            fprintf(stderr, "usage: vesk_bench [--socket PATH] [--db NAME] [--sizes N,N,...] "
                            "[--server-cpu N] [--gateway USER/PASSWORD] [--gateway-port N]\n");
            return 2;
        }
    }

    Engine e;
    if (!e.open(socketPath)) {
        fprintf(stderr, "vesk_bench: cannot reach veskd at %s\n", socketPath.c_str());
        return 1;
    }
    if (failed(e.command(CMD_CREATE_DB, db))) {
        e.command(CMD_DROP_DB, db);
        must(e.command(CMD_CREATE_DB, db), "create database " + db);
    }
    must(e.command(CMD_INIT_DB, db), "select database " + db);

    must(e.query("CREATE TABLE one (id INT)"), "create one");
    must(e.query("INSERT INTO one (id) VALUES (1)"), "insert into one");
    must(e.query("CREATE TABLE d (id INT, name CHAR(8))"), "create d");
    for (int i = 0; i < DIM_ROWS; i++)
        must(e.query("INSERT INTO d (id, name) VALUES (" + std::to_string(i) + ", 'g" +
                     std::to_string(i) + "')"),
             "insert into d");

    std::optional<Gateway> gateway;
    if (!gatewayLogin.empty()) {
        gateway.emplace();
        if (!gateway->open(gatewayPort, gatewayLogin, db)) {
            fprintf(stderr, "vesk_bench: cannot use the gateway on port %d\n", gatewayPort);
            return 1;
        }
    }
    Gateway *gw = gateway ? &*gateway : nullptr;

    const std::string trivial = "SELECT id FROM one";
    Packets trivialReply = e.query(trivial);
    must(trivialReply, trivial);
    Measured trivialRun = measure(e, {trivial}, 50, 2000, false, &trivialReply, gw);
    ratioLine("trivial query (SELECT id FROM one) round trip", trivialRun);
    if (gw)
        gatewayLine("trivial query (SELECT id FROM one) round trip", trivialRun);

    connectionLine(socketPath);

    std::mt19937 rng(42);
    for (long n : sizes)
        benchSize(e, gw, n, rng);

    e.command(CMD_DROP_DB, db);
    return 0;
}
