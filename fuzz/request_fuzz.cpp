// Requests through the server. An input whose first byte is 0, 1 or 2 is
// one client's stream through the serve step: the byte chooses the client
// (a local user, the local administrator, or a remote user), the rest is
// what it sends after its handshake, 4-byte little-endian lengths and their
// texts. Any other first byte starts a program for the loop's own steps over
// real connections, up to "@@@@", and behind that the access file:
//
//   op % 6 == 0  connect: the next byte, even for the UNIX socket, odd for
//                TCP; bit 1 asks for the administrator (UNIX socket only)
//   op % 6 == 1  send: client k (next byte), n (next byte + 1) bytes that
//                follow in the program
//   op % 6 == 2  close client k
//   op % 6 == 3  serve: one cycle of the loop over what is ready
//   op % 6 == 4  sweep: the clock moves by the next byte / 10 seconds
//   op % 6 == 5  client k stops (or starts again) reading its answers
//
// After every serve step and sweep the loop's promise is checked: a client
// whose whole handshake or request already lies in its socket is never
// refused for time. At the end every client goes, and none may stay
// counted.
#include "acl.h"
#include "client.h"
#include "engine_harness.h"
#include "fuzz_support.h"
#include "host_lookup.h"
#include "packet_io.h"
#include "server.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The administrator's Shutdown ends the process, which is what it must do
// and no fault; such an input is served as an ordinary local user.
bool asksShutdown(std::string_view stream) {
    while (stream.size() >= 4) {
        int32_t n = getInt32LE(reinterpret_cast<const unsigned char *>(stream.data()));
        stream.remove_prefix(4);
        if (n <= 0 || n > MAX_PACKET_LEN)
            return false;
        std::string text(stream.substr(0, static_cast<size_t>(n)));
        if (requestCode(text.c_str()) == CMD_SHUTDOWN)
            return true;
        if (static_cast<size_t>(n) >= stream.size())
            return false;
        stream.remove_prefix(static_cast<size_t>(n));
    }
    return false;
}

void oneStream(const uint8_t *data, size_t size) {
    std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (tooManyFromEntries(stream))
        return;
    ClientKind kind = data[0] == 0   ? ClientKind::Local
                      : data[0] == 1 ? ClientKind::LocalRoot
                                     : ClientKind::Remote;
    if (kind == ClientKind::LocalRoot && asksShutdown(stream))
        kind = ClientKind::Local;
    engineReset();
    Peer peer(stream);
    serveConnection(peer.near(), kind);
    // The server closed its end when the stream ended.
    peer.released();
    peer.finish();
    engineReset();
}

constexpr int MAX_CONNECTS = 30;
constexpr uid_t LOCAL_USER = 1000;

int unixListener = -1;
int tcpListener = -1;
sockaddr_in tcpAddress{};

void bringLoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// The loop's listeners, once per process: a UNIX-domain one in the scratch
// folder and, where loopback can be had, a TCP one on 127.0.0.1.
void openListeners() {
    if (unixListener >= 0)
        return;
    unixListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s/veskd.sock", scratchDir().c_str());
    unlink(un.sun_path);
    if (bind(unixListener, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
        listen(unixListener, MAX_CONNECTS) != 0) {
        perror("request fuzz: UNIX listener");
        abort();
    }
    for (int attempt = 0; attempt < 2 && tcpListener < 0; attempt++) {
        if (attempt)
            bringLoopbackUp();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        if (bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0 &&
            listen(s, MAX_CONNECTS) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr *>(&tcpAddress), &len) == 0) {
            tcpListener = s;
        } else {
            close(s);
        }
    }
    useListeners(tcpListener, unixListener);
}

// One connection the program made, as its client sees it.
struct Conn {
    int fd = -1; // the client's end; -1 once closed
    bool tcp = false;
    bool root = false;
    bool reading = true;
    int server = -1; // the server's descriptor once accepted
    bool accepted = false;
};

// The loop's clock, moved only by sweeps; it never goes back, not even
// from one input to the next, as the loop's deadlines and pauses assume.
double loopClock = 1000.0;

struct Driver {
    std::vector<Conn> conns;
    double &now = loopClock;

    Conn *pick(uint8_t k) {
        std::vector<Conn *> live;
        for (Conn &c : conns)
            if (c.fd >= 0)
                live.push_back(&c);
        return live.empty() ? nullptr : live[k % live.size()];
    }

    void connectClient(uint8_t how) {
        if (conns.size() >= MAX_CONNECTS)
            return;
        Conn c;
        c.tcp = (how & 1) && tcpListener >= 0;
        c.root = !c.tcp && (how & 2);
        c.fd = socket(c.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (c.tcp) {
            rc = connect(c.fd, reinterpret_cast<sockaddr *>(&tcpAddress), sizeof tcpAddress);
        } else {
            sockaddr_un un{};
            socklen_t len = sizeof un;
            getsockname(unixListener, reinterpret_cast<sockaddr *>(&un), &len);
            rc = connect(c.fd, reinterpret_cast<sockaddr *>(&un), len);
        }
        if (rc != 0) {
            close(c.fd);
            return;
        }
        // A small window, so a few answers that are not read fill it.
        int small = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        conns.push_back(c);
    }

    void takeAnswers() {
        char sink[65536];
        for (Conn &c : conns) {
            while (c.fd >= 0 && c.reading) {
                ssize_t n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close(c.fd);
                    c.fd = -1;
                }
                break;
            }
        }
    }

    // The next packet of server descriptor fd, gathered and still in its
    // socket, is whole.
    static bool nextPacketWhole(int fd, std::string *text = nullptr) {
        std::string bytes = clients[fd].bytes;
        char more[4 + MAX_PACKET_LEN];
        ssize_t n = recv(fd, more, sizeof more, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            bytes.append(more, static_cast<size_t>(n));
        if (bytes.size() < 4)
            return false;
        int32_t len = getInt32LE(reinterpret_cast<const unsigned char *>(bytes.data()));
        if (len <= 0 || len > MAX_PACKET_LEN || bytes.size() < 4 + static_cast<size_t>(len))
            return false;
        if (text)
            *text = bytes.substr(4, static_cast<size_t>(len));
        return true;
    }

    void serve() {
        // Lookup answers are waited for, so a run does not hang on timing.
        bool lookingUp = false;
        for (const Client &c : clients)
            lookingUp |= c.state == CLIENT_LOOKING_UP;
        if (lookingUp && lookupSocket() >= 0) {
            pollfd p{lookupSocket(), POLLIN, 0};
            poll(&p, 1, 1000);
        }
        // The administrator's Shutdown would end the run: such a client is
        // an ordinary user from then on.
        for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
            std::string text;
            if (clients[fd].state == CLIENT_SERVED && clientTable[fd].peerUid == 0 &&
                nextPacketWhole(fd, &text) && requestCode(text.c_str()) == CMD_SHUTDOWN)
                clientTable[fd].peerUid = LOCAL_USER;
        }
        fd_set readable, writable;
        int highest = 0;
        watchClients(&readable, &writable, &highest, now);
        timeval zero{};
        if (select(highest + 1, &readable, &writable, nullptr, &zero) < 0)
            return;
        bool wasFree[CLIENT_TABLE_SIZE];
        for (int fd = 0; fd < CLIENT_TABLE_SIZE; ++fd)
            wasFree[fd] = clients[fd].state == CLIENT_FREE;
        const bool unixReady = FD_ISSET(unixListener, &readable);
        const bool tcpReady = !unixReady && tcpListener >= 0 && FD_ISSET(tcpListener, &readable);
        std::vector<int> mustStay = promised(true);
        runCycle(readable, writable, now);
        keptPromise(mustStay, "serve step");
        if (unixReady || tcpReady)
            noteAccept(tcpReady, wasFree);
    }

    // The connection the cycle accepted: the oldest of its kind not yet
    // accepted, now at the server's one new descriptor (none: refused).
    void noteAccept(bool tcp, const bool *wasFree) {
        for (Conn &c : conns) {
            if (c.accepted || c.tcp != tcp)
                continue;
            c.accepted = true;
            for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
                if (!wasFree[fd] || clients[fd].state == CLIENT_FREE)
                    continue;
                c.server = fd;
                if (!c.tcp && !c.root)
                    clientTable[fd].peerUid = LOCAL_USER;
                // A small send buffer, so answers park after a few.
                int small = 4096;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            }
            return;
        }
    }

    // Whether the program still holds the client end of server descriptor
    // fd: the latest connection accepted there, not closed. What the socket
    // shows of its peer cannot tell it: a TCP peer's close may still be on
    // its way.
    bool peerOpen(int fd) const {
        const Conn *latest = nullptr;
        for (const Conn &c : conns)
            if (c.accepted && c.server == fd)
                latest = &c;
        return latest && latest->fd >= 0;
    }

    // The clients a step may not end: each has its whole next packet in its
    // socket, no answer waiting for it, and a peer that is still there; and
    // when serving, a handshake with a user name in it or a request that is
    // no Quit (what the serve step does end, and rightly).
    std::vector<int> promised(bool serving) const {
        std::vector<int> fds;
        for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
            const Client &c = clients[fd];
            if (!peerOpen(fd))
                continue;
            std::string text;
            pollfd peer{fd, POLLRDHUP, 0};
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            // A peer that has gone can leave the socket looking open (no
            // hang-up, only a write that fails): it has no peer name then.
            if ((c.state != CLIENT_AWAITING_HANDSHAKE && c.state != CLIENT_SERVED) ||
                !c.parked.empty() || !nextPacketWhole(fd, &text) || poll(&peer, 1, 0) != 0 ||
                getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
                continue;
            text.resize(strnlen(text.c_str(), text.size()));
            const char *line = text.c_str() + strspn(text.c_str(), "\n");
            if (serving &&
                (c.state == CLIENT_AWAITING_HANDSHAKE ? strcspn(line, "\n") == 0
                                                      : requestCode(text.c_str()) == CMD_QUIT))
                continue;
            fds.push_back(fd);
        }
        return fds;
    }

    static void keptPromise(const std::vector<int> &fds, const char *step) {
        for (int fd : fds) {
            if (clients[fd].state == CLIENT_FREE) {
                fprintf(stderr, "request fuzz: the %s ended socket %d, whose packet had arrived\n",
                        step, fd);
                abort();
            }
        }
    }

    void sweep(uint8_t tenths) {
        now += tenths / 10.0;
        std::vector<int> mustStay = promised(false);
        sweepClients(now);
        keptPromise(mustStay, "sweep");
    }

    void run(std::string_view program) {
        size_t at = 0;
        auto next = [&]() -> uint8_t {
            return at < program.size() ? static_cast<uint8_t>(program[at++]) : 0;
        };
        while (at < program.size()) {
            switch (next() % 6) {
            case 0:
                connectClient(next());
                break;
            case 1: {
                Conn *c = pick(next());
                size_t want = next() + 1u;
                size_t n = std::min(want, program.size() - at);
                if (c)
                    send(c->fd, program.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                at += n;
                break;
            }
            case 2:
                if (Conn *c = pick(next())) {
                    close(c->fd);
                    c->fd = -1;
                }
                break;
            case 3:
                serve();
                break;
            case 4:
                sweep(next());
                break;
            case 5:
                if (Conn *c = pick(next()))
                    c->reading = !c->reading;
                break;
            }
            takeAnswers();
        }
    }

    // Every client goes: its end closes, the loop sees it, and what is
    // still waiting runs out; then none may be left counted.
    void finish() {
        for (Conn &c : conns) {
            if (c.fd >= 0)
                close(c.fd);
            c.fd = -1;
        }
        for (int round = 0; round < 40 && clientCount > 0; round++) {
            serve();
            sweep(110);
        }
        // What is still queued on the listeners was never accepted.
        for (int round = 0; round < MAX_CONNECTS; round++)
            serve();
        for (int round = 0; round < 40 && clientCount > 0; round++) {
            serve();
            sweep(110);
        }
        // A socket whose peer has gone can still look open and silent (the
        // kernel keeps some such); the end is made visible, and the loop
        // must then let go.
        for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd)
            if (clients[fd].state != CLIENT_FREE)
                shutdown(fd, SHUT_RDWR);
        for (int round = 0; round < 40 && clientCount > 0; round++) {
            serve();
            sweep(110);
        }
        if (clientCount != 0) {
            fprintf(stderr, "request fuzz: %d clients still counted after all went\n", clientCount);
            for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
                const Client &c = clients[fd];
                if (c.state != CLIENT_FREE)
                    fprintf(stderr,
                            "  socket %d: state %d, %zu bytes gathered, %s, due %.1f, now %.1f\n",
                            fd, c.state, c.bytes.size(),
                            c.parked.empty() ? "nothing parked" : "parked", c.due, now);
            }
            abort();
        }
    }
};

void loopProgram(std::string_view program, std::string_view acl) {
    openListeners();
    engineReset();
    if (!acl.empty()) {
        writeFile(engineHome() + "/vesk.acl", acl);
        loadAcl(0);
    }
    setPacketSender(clientSend);
    Driver d;
    d.run(program);
    d.finish();
    setPacketSender(nullptr);
    engineReset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    if (size == 0)
        return 0;
    if (data[0] < 3) {
        oneStream(data, size);
        return 0;
    }
    std::vector<std::string_view> parts = splitInput(data + 1, size - 1, "@@@@");
    if (tooManyFromEntries(parts[0]))
        return 0;
    loopProgram(parts[0], parts.size() > 1 ? parts[1] : std::string_view());
    return 0;
}
