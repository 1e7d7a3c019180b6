// The real vsk_tevsrv beside the real veskd in the test sandbox, with the
// fixture accounts: corvane clients log in, run SQL and the suite's commands
// and get their replies byte for byte.
#include "corvane_client.h"
#include "daemon.h"
#include "omra_harness.h"
#include "sqlsrv.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvanetest;
using namespace vesktest;
using omratest::eventually;

namespace {

// start_gateway passes no port on, so this number has to agree with the one the gateway comes up
// with by itself; wait_tcp and login both rely on it.
constexpr int CV_PORT = 11008;
// One text serves every kind of refusal in the login table, so a client cannot tell a wrong
// password from a missing or locked account. The leading -1 marks the last reply to a request and
// -2 is the status.
const std::string REFUSED = "[-1,-2,\"Login refused: wrong user name or password\"]";
const std::string LOGGED_IN = "[-1,0,null]";
const std::string ACL = "database=*\naccess=local\nread=*\nwrite=*\n";
// Database byte 0xE4 is the client's 0x84.
const std::string CHAR_MAP = "# db client\ne4 84\n";

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Processes of the gateway's binary; detached ones become our children.
std::vector<pid_t> gateway_pids() {
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        char exe[4096];
        std::string link = "/proc/" + std::string(e->d_name) + "/exe";
        // atoi gives 0 for names such as "self" or "meminfo", and those are skipped without a
        // readlink. A process that ended meanwhile, or whose link cannot be read, gives -1 and is
        // skipped too. readlink writes no NUL, so the string below is built from the length.
        ssize_t n = pid > 0 ? readlink(link.c_str(), exe, sizeof exe - 1) : -1;
        if (n > 0 && std::string(exe, size_t(n)) == GATEWAY_BIN)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// Live children of a process.
int children_of(pid_t parent) {
    int count = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        if (atoi(e->d_name) <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(") ");
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && state != 'Z' &&
            ppid == parent)
            count++;
    }
    closedir(d);
    return count;
}

// The client's own port of a connection, as the gateway sees its peer.
int local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

long ms_since(std::chrono::steady_clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count());
}

// Open files of a process whose path holds text.
int open_files_named(pid_t pid, const std::string &text) {
    int count = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    // The process may be gone by now; opendir then returns null and the count stays 0. The link
    // text of a file that was unlinked while open still holds its old path with a suffix added,
    // which is why the caller can search for part of a path.
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && contains(std::string(target, size_t(n)), text))
            count++;
    }
    if (d != nullptr)
        closedir(d);
    return count;
}

// Names in /tmp that begin with the prefix. A file that is open but already unlinked does not show
// up here, in contrast to open_files_named.
std::vector<std::string> tmp_files(const std::string &prefix) {
    std::vector<std::string> names;
    DIR *d = opendir("/tmp");
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

struct CorvaneTest : ::testing::Test {
    Veskd veskd{VESKD_BIN};
    std::string install, work;
    std::deque<Peer> peers; // references stay valid as clients are added

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(veskd.start(VeskdOptions().db("shop").acl_file(ACL)));
        install = make_temp_dir("cvinst");
        work = make_temp_dir("cvwork");
        chmod(install.c_str(), 0755);
        chmod(work.c_str(), 0777);
        write_file(install + "/tandel.str", read_file(TANDEL_STR));
        write_file(install + "/sql_map.tbl", CHAR_MAP);
        start_gateway();
    }
    void TearDown() override {
        for (Peer &p : peers)
            close(p.fd);
        stop_gateway();
        veskd.stop();
        remove_tree(install);
        remove_tree(work);
    }
    void start_gateway(std::vector<std::string> env = {}, bool root_only = false,
                       bool traced = true) {
        for (const char *name : {"DBX_SRV=", "DBX_SQLSRV_CHILD=", "SQLUSR="})
            env.insert(env.begin(), name);
        std::vector<std::string> args{GATEWAY_BIN, "-m", install};
        if (traced)
            args.insert(args.begin() + 1, "-dddd");
        Process p = root_only ? omratest::spawn_root_only(args, env, work, work + "/cmd")
                              : spawn(args, env, work, work + "/cmd");
        int st = wait_exit(p, 10000);
        ASSERT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << read_file(work + "/cmd.err");
        ASSERT_TRUE(wait_tcp(CV_PORT));
    }
    void stop_gateway() {
        for (pid_t pid : gateway_pids()) {
            Process p{pid, "", ""};
            stop(p, SIGKILL, 5000);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::string log() { return read_file(work + "/zzvsk_tevsrv"); }

    // A connection that has sent the login line; reply gets the login reply.
    Peer &login(const std::string &line, std::string *reply = nullptr) {
        peers.push_back(Peer{connect_tcp("127.0.0.1", CV_PORT), {}, 0});
        Peer &p = peers.back();
        EXPECT_TRUE(p.send(request({line})));
        std::string r = p.next();
        if (reply != nullptr)
            *reply = r;
        else
            EXPECT_EQ(r, LOGGED_IN) << line;
        return p;
    }
    // A logged-in client on database shop.
    Peer &shop(const std::string &app_and_styles = "app 0 0 0") {
        Peer &p = login("alice/alice1 " + app_and_styles);
        EXPECT_EQ(ask(p, "connect shop"), "[-1,0,\"Connected to shop\"]");
        return p;
    }
    static std::string ask(Peer &p, const std::string &statement) {
        EXPECT_TRUE(p.send(request({statement})));
        return p.next();
    }
};

TEST_F(CorvaneTest, LoginAcceptedOrRefused) {
    const struct {
        const char *line;
        std::string reply;
    } cases[] = {
        {"alice/alice1 querytool 0 0 0", LOGGED_IN},
        {"bob/bobsecret querytool", LOGGED_IN}, // hash in the shadow file
        {"alice/wrong querytool", REFUSED},
        {"alice querytool", REFUSED}, // no password
        {"alice/ querytool", REFUSED},
        {"ghost/alice1 querytool", REFUSED}, // no such account
        {"dave/x querytool", REFUSED},       // locked
        {"erin/ querytool", REFUSED},        // empty password field
        {"frank/frank1 querytool", REFUSED}, // expired, with its right password
    };
    for (const auto &c : cases) {
        std::string reply;
        Peer &p = login(c.line, &reply);
        EXPECT_EQ(reply, c.reply) << c.line;
        if (c.reply == REFUSED)
            EXPECT_TRUE(wait_closed(p.fd)) << c.line;
        else
            EXPECT_EQ(ask(p, "syncron"), "[-1,0,\"SYNCRONIZED\"]") << c.line;
    }
    // An operator's SQLUSR names the account the gateway switches to.
    stop_gateway();
    start_gateway({"SQLUSR=ghost"});
    std::string reply;
    login("alice/alice1 querytool", &reply);
    EXPECT_EQ(reply, "[-1,-2,\"User ghost has no account on host vesk-test\"]");
    // Where the client's ids cannot be set (a user namespace that maps root
    // alone) the login is refused and the connection ends.
    stop_gateway();
    start_gateway({}, true);
    Peer &p = login("alice/alice1 querytool", &reply);
    EXPECT_EQ(reply, "[-1,-4,\"Can not set the user & group ids\"]");
    EXPECT_TRUE(wait_closed(p.fd));
}

// A client that does not wait for its login reply: the requests behind the
// login, read ahead with it, are served in order.
TEST_F(CorvaneTest, LoginAndRequestsInOneWrite) {
    peers.push_back(Peer{connect_tcp("127.0.0.1", CV_PORT), {}, 0});
    Peer &p = peers.back();
    ASSERT_TRUE(p.send(request({"alice/alice1 app"}) + request({"syncron"}) +
                       request({"connect shop"}) + request({"syncron"})));
    EXPECT_EQ(p.next(), LOGGED_IN);
    EXPECT_EQ(p.next(), "[-1,0,\"SYNCRONIZED\"]");
    EXPECT_EQ(p.next(), "[-1,0,\"Connected to shop\"]");
    EXPECT_EQ(p.next(), "[-1,0,\"SYNCRONIZED\"]");
}

TEST_F(CorvaneTest, StatementsAndTheirReplies) {
    Peer &p = shop();
    EXPECT_EQ(ask(p, "create table t (a int, b char(10))"), "[-1,0,\"Statement executed\"]");
    EXPECT_EQ(ask(p, "insert into t (a, b) values (5, 'xy')"), "[-1,0,\"Statement executed\"]");
    // The whole result reply, byte for byte.
    ASSERT_TRUE(p.send(request({"select a from t"})));
    const std::string w1 = word(1), w4 = word(4), w5 = word(5);
    const std::string expected =
        word(0) + w4 + word(13) + w1 + word(-1) + w1 + word(0) + w5 + w5 + w1 + word(7) + w1 +
        word(-1) + w1 + word(-1) + w1 + word(0) + w5 + w5 + word(2) + word(2) +
        std::string("t\0", 2) + w4 + w1 + w4 + w5 + word(2) + word(2) + std::string("a\0", 2) + w1 +
        word(6) + w1 + word(11) + w1 + word(0) + w1 + word(0) + w4 + w1 + w4 + w1 + w1 + word(5);
    EXPECT_EQ(p.raw(expected.size()), expected);
    std::string reply = ask(p, "select nope from t");
    EXPECT_EQ(reply.compare(0, 19, "[-1,1,\"Vesk Error: "), 0) << reply;
    EXPECT_TRUE(contains(reply, "\",\"select nope from t\"]")) << reply;
    EXPECT_EQ(ask(p, "delete from t where a = 5"), "[-1,0,\"Statement executed\"]");
    EXPECT_EQ(ask(p, "drop table t"), "[-1,0,\"Statement executed\"]");
}

TEST_F(CorvaneTest, CommandWordsAgainstTheEngine) {
    Peer &p = shop();
    ask(p, "create table t (a int not null primary key, b char(4))");
    ask(p, "insert into t (a, b) values (1, 'ab')");
    const std::string HEAD = "[-1,0,null,null,7,-1,-1,0,null,null,";
    const struct {
        const char *statement;
        std::string reply; // whole reply, or its start when it ends with '*'
    } cases[] = {
        {"show t", HEAD + "\"t\",[[\"a\",6,11,0,0],[\"b\",4,4,0,0]],[[1,\"ab\"]]]"},
        {"descr t", HEAD + "\"t\",[[\"Column\",4,32,0,0],[\"Type\",4,13,0,0],[\"Width\",9,3,0,0],"
                           "[\"Scale\",9,3,0,0],[\"Code\",9,2,0,0],[\"Flag\",9,1,0,0]],"
                           "[[\"a\",\"INTEGER\",11,0,6,0],[\"b\",\"CHAR\",4,0,4,0]]]"},
        {"desc t", HEAD + "null,[[\"name\",4,30,0,0],[\"coltype\",4,8,0,0],*"},
        {"syncron", "[-1,0,\"SYNCRONIZED\"]"},
        {"xset trans 1", "[-1,0,\"Statement executed\"]"},
        {"store_blob a b c d", "[-1,0,\"Statement executed\"]"},
        {"show databases", "[-1,1,\"Vesk Error: *"},
        {"edit t", "[-1,1,\"Vesk Error: *"},
        {"help", "[-1,1,\"Vesk Error: *"},
    };
    for (const auto &c : cases) {
        std::string reply = ask(p, c.statement);
        if (c.reply.back() == '*')
            EXPECT_EQ(reply.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1))
                << c.statement;
        else
            EXPECT_EQ(reply, c.reply) << c.statement;
    }
    // delrow: the lock and the DELETE both fail on this engine; one reply each,
    // only the second marked last.
    ASSERT_TRUE(p.send(request({"delrow t 1 a"})));
    EXPECT_EQ(p.next().substr(0, 10), "[0,1,\"Vesk");
    std::string second = p.next();
    EXPECT_EQ(second.substr(0, 11), "[-1,1,\"Vesk");
    EXPECT_TRUE(contains(second, "\"DELETE FROM t WHERE  IN(1)\"]")) << second;
    EXPECT_EQ(ask(p, "syncron"), "[-1,0,\"SYNCRONIZED\"]"); // still in step
}

TEST_F(CorvaneTest, BatchRunsAfterItsClosingMessage) {
    Peer &p = shop();
    ask(p, "create table t (a int)");
    ASSERT_TRUE(
        p.send(request({"insert into t (a) values (1);", "insert into t (a)", "values (2);"})));
    EXPECT_EQ(p.next(), "0");
    ASSERT_TRUE(p.send(request({"select a from t;", ""})));
    EXPECT_EQ(p.next(), "0");
    ASSERT_TRUE(p.send(request({"go"})));
    EXPECT_EQ(p.next(), "0");
    EXPECT_EQ(p.next(), "[0,0,\"Statement executed\"]");
    EXPECT_EQ(p.next(), "[0,0,\"Statement executed\"]");
    EXPECT_EQ(p.next(), "[-1,0,null,null,7,-1,-1,0,null,null,\"t\",[[\"a\",6,11,0,0]],[[1],[2]]]");
}

TEST_F(CorvaneTest, NumberStyleAndMappingFromTheLogin) {
    Peer &p = shop("app 1 0 1 DM");
    ask(p, "create table r (x real, s char(8))");
    // The client's 0x84 is stored as the database's 0xE4 and comes back as 0x84.
    EXPECT_EQ(ask(p, "insert into r (x, s) values (3.5, 'x\x84y')"),
              "[-1,0,\"Statement executed\"]");
    EXPECT_EQ(ask(p, "select x, s from r"),
              "[-1,0,null,null,7,-1,-1,0,null,null,\"r\",[[\"x\",1,19,4,0],[\"s\",4,8,0,0]],"
              "[[\"3,5000\",\"x\x84y\"]]]");
    VeskConn direct = veskd.login();
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.request(2, "shop").substr(0, 2), "1:");
    std::string rows = direct.request(3, "select s from r");
    while (!contains(rows, "x\xe4y"))
        if (auto more = direct.recv_packet(2000))
            rows += *more;
        else
            break;
    EXPECT_TRUE(contains(rows, "x\xe4y")) << rows;
    // The application maskplayer always gets numbers as they come.
    Peer &mask = shop("maskplayer 1 0 0");
    EXPECT_NE(ask(mask, "select x from r").find("[[\"3.5000\"]]"), std::string::npos);
}

TEST_F(CorvaneTest, DisconnectMidBatchLeavesNoSpoolFile) {
    Peer &p = login("alice/alice1 app");
    // Two elements keep the batch open, so the gateway has to hold the statements while it waits
    // for the closing message.
    ASSERT_TRUE(p.send(request({"select 1;", "select 2;"})));
    EXPECT_EQ(p.next(), "0");
    std::vector<pid_t> children;
    for (pid_t pid : gateway_pids())
        if (open_files_named(pid, "/tmp/ostrab") > 0)
            children.push_back(pid);
    ASSERT_EQ(children.size(), 1u) << "the per-client process holds its spool file";
    // The file is open in the process yet has no name in /tmp any more, so it vanishes with the
    // process, however that ends.
    EXPECT_TRUE(tmp_files("ostrab").empty());
    close(p.fd);
    // Removes the entry so that TearDown does not close the same descriptor number again; p must
    // not be used after this.
    peers.pop_back();
    // Signal 0 still succeeds on a zombie, so this waits until the process has ended and been
    // collected too.
    EXPECT_TRUE(eventually([&] { return kill(children[0], 0) != 0; }));
    EXPECT_TRUE(tmp_files("ostrab").empty());
}

// A result of many rows leaves the gateway in several writes. None of them
// may wait for the client to acknowledge the ones before: a client that
// delays its acknowledgements (as this one does, left as it is) would then
// get every such reply some 40 ms late.
TEST_F(CorvaneTest, ManyRowsAnswerWithoutStalling) {
    stop_gateway();
    start_gateway({}, false, false); // the byte dump would take longer than the rows
    VeskConn direct = veskd.login();
    ASSERT_EQ(direct.request(2, "shop"), "1:\n");
    ASSERT_EQ(direct.request(3, "create table big (a int)"), "1:\n");
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(direct.request(3, "insert into big (a) values (" + std::to_string(i) + ")"),
                  "1:\n");
    Peer &p = shop();
    std::vector<double> ms;
    for (int i = 0; i < 5; i++) {
        auto start = std::chrono::steady_clock::now();
        std::string reply = ask(p, "select a from big");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_TRUE(contains(reply, "[[0],[1],[2],")) << reply.substr(0, 200);
        ASSERT_TRUE(contains(reply, ",[998],[999]]]")) << reply.substr(reply.size() - 200);
    }
    // A stall costs every reply its 40 ms, so even the fastest shows it,
    // while a busy machine can slow any one of them.
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[0], 38.0) << "fastest of five 1000-row round trips, in ms";
}

// Peers that open connections and never log in get a bounded number of
// processes, yet cannot lock real clients out: with every place taken, the
// connection that has waited longest is ended to make room for the newcomer,
// and a real login on either port is answered within a second. Processes
// whose clients have logged in do not count.
TEST_F(CorvaneTest, ARealLoginGetsInWhileSilentPeersFillTheBound) {
    stop_gateway();
    start_gateway({}, false, false); // the attack's trace would only slow it
    ASSERT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    pid_t listener = gateway_pids()[0];
    const struct {
        const char *name;
        int port;
        bool opening; // the omra opening record, then silence
    } attacks[] = {
        {"silent corvane", CV_PORT, false},
        {"silent omra", omratest::OM_PORT, false},
        {"omra opening, then silent", omratest::OM_PORT, true},
    };
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.name);
        std::vector<int> silent;
        auto attack = [&] {
            int fd = connect_tcp("127.0.0.1", a.port);
            silent.push_back(fd);
            if (!a.opening)
                return fd >= 0;
            omratest::Request o;
            o.type = 'O';
            o.cu = "0";
            o.body = "mallory app";
            std::string l;
            return send_all(fd, omratest::encode(o)) && recv_exact(fd, 56, l);
        };
        for (int i = 0; i < MAX_LOGIN_WAITING; i++)
            ASSERT_TRUE(attack()) << i;
        ASSERT_TRUE(eventually([&] { return children_of(listener) == MAX_LOGIN_WAITING; }))
            << children_of(listener);
        ASSERT_TRUE(attack()) << "one beyond the bound";

        auto t0 = std::chrono::steady_clock::now();
        Peer &p = login("alice/alice1 app");
        EXPECT_LT(ms_since(t0), 1000) << "corvane login";
        ASSERT_TRUE(attack()) << "the bound full again";
        ASSERT_TRUE(eventually([&] { return children_of(listener) == MAX_LOGIN_WAITING + 1; }))
            << children_of(listener);
        t0 = std::chrono::steady_clock::now();
        omratest::OmraClient om;
        ASSERT_TRUE(om.open());
        EXPECT_EQ(om.login("alice/alice1 app").ac, 2);
        EXPECT_LT(ms_since(t0), 1000) << "omra login";
        // The three oldest waiting processes were ended; the two clients
        // logged in beside the full bound are served.
        for (size_t i = 0; i < 3; i++)
            EXPECT_TRUE(wait_closed(silent[i], 5000)) << i;
        EXPECT_TRUE(eventually([&] { return children_of(listener) == MAX_LOGIN_WAITING + 1; }))
            << children_of(listener);
        EXPECT_EQ(ask(p, "syncron"), "[-1,0,\"SYNCRONIZED\"]");
        for (int fd : silent)
            close(fd);
        close(p.fd);
        peers.pop_back();
        om.shut_write();
        EXPECT_TRUE(om.closed_by_peer());
        ASSERT_TRUE(eventually([&] { return children_of(listener) == 0; }))
            << children_of(listener);
    }
}

// A refused login is answered only after about a second, whatever made it
// fail, so that guesses come slowly and the time tells nothing of the
// account; each refusal leaves one line in the authentication log, and an
// omra connection ends at its third.
TEST_F(CorvaneTest, RefusalsAreSlowAlikeAndRecorded) {
    // The gateway's syslog(3) writes to /dev/log, the sandbox's own.
    int log_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    ASSERT_EQ(bind(log_sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    auto next_line = [&] {
        pollfd pfd{log_sock, POLLIN, 0};
        char buf[1024];
        ssize_t n = poll(&pfd, 1, 5000) == 1 ? recv(log_sock, buf, sizeof buf, 0) : -1;
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    const char *const accounts[] = {
        "bob/wrongpass",  // an account with a hash
        "zed/wrongpass",  // no such account
        "dave/wrongpass", // locked
        "erin/wrongpass", // no hash at all
        "frank/frank1",   // expired, with its right password
    };
    std::vector<long> times;
    for (bool omra : {false, true})
        for (const char *account : accounts) {
            std::string user = std::string(account).substr(0, std::string(account).find('/'));
            SCOPED_TRACE(std::string(omra ? "omra " : "corvane ") + account);
            int local_port = 0;
            auto t0 = std::chrono::steady_clock::now();
            if (omra) {
                omratest::OmraClient om;
                ASSERT_TRUE(om.open());
                t0 = std::chrono::steady_clock::now();
                omratest::Record u = om.login(std::string(account) + " app");
                times.push_back(ms_since(t0));
                EXPECT_EQ(u.ac, 3);
                EXPECT_EQ(u.text, "Login refused: wrong user name or password");
                local_port = local_port_of(om.fd());
            } else {
                std::string reply;
                Peer &p = login(std::string(account) + " app", &reply);
                times.push_back(ms_since(t0));
                EXPECT_EQ(reply, REFUSED);
                local_port = local_port_of(p.fd);
            }
            std::string line = next_line();
            EXPECT_EQ(line.rfind("<85>", 0), 0u) << line; // authpriv.notice
            EXPECT_TRUE(contains(line, "vsk_tevsrv[")) << line;
            EXPECT_TRUE(contains(line, ": login refused for user " + user +
                                           " from localhost port " + std::to_string(local_port)))
                << line;
            EXPECT_FALSE(contains(line, std::string(account).substr(user.size() + 1))) << line;
        }
    auto [least, most] = std::minmax_element(times.begin(), times.end());
    EXPECT_GE(*least, 950) << "refused sooner than a second";
    EXPECT_LT(*most * 3, *least * 4)
        << "refusal times differ by a third: " << *least << " to " << *most << " ms";

    omratest::OmraClient om;
    ASSERT_TRUE(om.open());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(om.login("bob/guess" + std::to_string(i) + " app").ac, 3) << i;
    EXPECT_TRUE(om.closed_by_peer()) << "the third refusal ends the connection";
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(contains(next_line(), "login refused for user bob from localhost")) << i;
    close(log_sock);
    unlink(addr.sun_path);
}

// The bytes of text as the level-4 dump writes them ("%02d " each), with the
// dump's line breaks taken out of the log first.
std::string decimal_dump(const std::string &text) {
    std::string out;
    for (unsigned char c : text)
        out += (c < 10 ? "0" : "") + std::to_string(c) + " ";
    out.pop_back();
    return out;
}

TEST_F(CorvaneTest, LogHoldsNoSecret) {
    Peer &p = login("alice/alice1 app");
    ask(p, "connect shop");
    // Every form in which a connect text reaches the gateway; each names an
    // argument of its own that the log must not hold, as text or as bytes.
    const struct {
        std::vector<std::vector<std::string>> messages;
        int replies;
        std::vector<std::string> arguments;
    } forms[] = {
        {{{"connect zqplain@zqplainhost.invalid"}}, 1, {"zqplain"}},
        {{{" \t  connect zqblank"}}, 1, {"zqblank"}},
        {{{"CONNECTED zqconned"}}, 1, {"zqconned"}},
        {{{"connect", "zqsplit@zqsplithost.invalid;"}, {""}}, 3, {"zqsplit"}},
        {{{"connect zqhalf", "@zqhalfhost.invalid;", "select 1;"}, {""}}, 4, {"zqhalf"}},
        {{{"fetch_blob connect zqfetch@zqfetchhost.invalid"}}, 1, {"zqfetch"}},
        {{{"FETCH_BLOB", "connect zqfb;"}, {""}}, 3, {"zqfb"}},
    };
    for (const auto &f : forms) {
        for (const auto &m : f.messages)
            ASSERT_TRUE(p.send(request(m)));
        for (int i = 0; i < f.replies; i++)
            p.next();
    }
    ask(p, "connect shop");
    std::string reply;
    login("alice/wrongsecret app", &reply);
    EXPECT_EQ(reply, REFUSED);
    EXPECT_TRUE(eventually([&] { return contains(log(), "Security") || contains(log(), "ACK"); }));
    std::string text = log(), joined = text;
    joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
    for (const auto &f : forms)
        for (const std::string &arg : f.arguments) {
            EXPECT_FALSE(contains(text, arg))
                << arg << "\n"
                << text.substr(text.find(arg) > 300 ? text.find(arg) - 300 : 0, 600);
            EXPECT_FALSE(contains(joined, decimal_dump(arg))) << arg << " as bytes";
        }
    for (const char *secret : {"alice1", "wrongsecret", "connect shop", "Connected to", "CONNECT"})
        EXPECT_FALSE(contains(text, secret))
            << secret << "\n"
            << text.substr(text.find(secret) > 300 ? text.find(secret) - 300 : 0, 600);
    EXPECT_TRUE(contains(text, "Send ACK")) << "the log is written at all";
    EXPECT_TRUE(contains(text, "bytes not shown>")) << "the byte dump is on";
}

} // namespace
