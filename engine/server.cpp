// veskd: start-up, the two listeners, the client table, the select loop and
// the dispatch of the request codes, the stops and the status title.
#include "server.h"

#include "acl.h"
#include "catalog.h"
#include "coding.h"
#include "debug.h"
#include "debug_malloc.h"
#include "engine_env.h"
#include "fd_io.h"
#include "packet_io.h"
#include "proc_title.h"
#include "reply.h"
#include "vesk_proc.h"
#include "veskdb_cache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

ClientEntry clientTable[CLIENT_TABLE_SIZE];
int clientCount = 0;

namespace {

constexpr int SELECT_LIMIT = 101; // select covers descriptors 0 to 100

int ipSock = -1;
int unixSock = -1;
fd_set masterSet;

// The client being served; a failed write to it marks it for a drop after
// its command, so nothing the command still uses is released under it.
int pipeSock = -1;
fd_set *pipeSet = nullptr;
bool pipeBroken = false;

// Set by SIGINT/SIGQUIT; the loop stops at its next safe point.
volatile sig_atomic_t stopSignal = 0;

// A connection that is counted but not yet served: its peer's host name is
// being looked up (TCP), or its greeting is sent and its handshake not yet
// complete. Neither may hold the loop: the handshake is gathered as it
// arrives, and the lookup runs in a child process.
enum PendingState { NOT_PENDING, LOOKING_UP, AWAITING_HANDSHAKE };
struct Pending {
    int state = NOT_PENDING;
    double due = 0; // monotonic seconds; swept when passed
    pid_t lookupPid = -1;
    int lookupFd = -1; // the child's answer: the host name, or nothing
    std::string bytes; // the handshake packet so far, header first
};
Pending pending[CLIENT_TABLE_SIZE];

// A logged-in client's request as it arrives. Its bytes are taken as they
// come, never past the packet's end, and the command runs once the packet is
// whole; a packet still not whole CLIENT_READ_SECONDS after its first byte
// ends the connection as a failed read does. So a client that stalls or
// trickles in mid-packet holds only itself, never the loop.
struct Request {
    std::string bytes; // header first
    double due = 0;    // monotonic seconds; set by the packet's first byte
};
Request requests[CLIENT_TABLE_SIZE];

void runRequest(int fd, int n);

// How long a TCP peer's reverse and forward name lookups may take; a peer
// whose name is not known by then is a peer without a name.
constexpr int HOST_LOOKUP_SECONDS = 5;

const char *const commandNames[] = {"???",        "Quit",       "Init DB",   "Query",
                                    "DB List",    "Table List", "Field List", "Create DB",
                                    "Drop DB",    "Reload ACL", "Shutdown",  "???"};

const char *commandName(int code) {
    return (code >= CMD_QUIT && code <= CMD_SHUTDOWN) ? commandNames[code] : commandNames[0];
}

// Decimal reader of the protocol: leading blanks, optional sign, digits; 0
// without digits. Saturates instead of overflowing on absurd codes.
int parseDecimal(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (*p++ == '-');
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    return static_cast<int>(v);
}

// A name argument: the first run without "\n" or "\r", leading ones skipped.
std::string nameArgument(const char *arg) {
    while (*arg == '\n' || *arg == '\r') ++arg;
    return std::string(arg, strcspn(arg, "\n\r"));
}

void releaseEntry(int fd) {
    ClientEntry &c = clientTable[fd];
    free(c.dbName);
    free(c.hostName);
    free(c.userName);
    memset(&c, 0, sizeof c);
    c.peerUid = -1;
}

// Ends a connection that was never counted or already uncounted.
void refuse(int fd, const char *message) {
    sendError(fd, message);
    flushReply();
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void closeClient(int fd) {
    FD_CLR(fd, &masterSet);
    requests[fd] = Request{};
    shutdown(fd, SHUT_RDWR);
    close(fd);
    releaseEntry(fd);
    --clientCount;
}

// Async-signal-safe: the forced stop runs it from a signal handler.
void writeText(int fd, const char *text) { writeAll(fd, text, strlen(text)); }

void writeNumber(int fd, long value) {
    char digits[24];
    char *p = digits + sizeof digits;
    *--p = '\0';
    bool negative = value < 0;
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) *--p = '-';
    writeText(fd, p);
}

// Closes the clients with a database selected and the listeners, and
// removes the socket path: the part both stops share.
void closeEverything() {
    for (const Pending &p : pending)
        if (p.lookupPid > 0) kill(p.lookupPid, SIGKILL);
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        if (!clientTable[fd].dbName) continue;
        writeText(1, "Forcing close on Socket ");
        writeNumber(1, fd);
        writeText(1, "\n");
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (int sock : {ipSock, unixSock}) {
        if (sock < 0) continue;
        shutdown(sock, SHUT_RDWR);
        close(sock);
    }
    unlink(ENGINE_SOCKET_PATH);
    writeText(1, "\n");
}

void serverShutdown(int sig) {
    printf(sig < 0 ? "\n\nNormal Server shutdown!\n\n" : "\n\nServer Aborting!\n\n");
    fflush(stdout);
    closeEverything();
    flushTableCache();
    if (debugLevel(DEBUG_MALLOC)) {
        fprintf(stderr, "\n\nmalloc() leak detection .....\n");
        reportLeaks(BLOCK_MALLOC);
    }
    if (debugLevel(DEBUG_MMAP)) {
        fprintf(stderr, "\n\nmmap() leak detection .....\n");
        reportLeaks(BLOCK_MMAP);
    }
    printf("\n\nVesk Daemon Shutdown Complete.\n\n");
    fflush(stdout);
    if (sig >= 0) exit(1);
}

void fatalSignal(int sig) {
    writeText(2, "\nHit by a sig ");
    writeNumber(2, sig);
    writeText(2, "\n\n");
    writeText(1, "\n\nForced server shutdown due to bad signal!\n\n");
    closeEverything();
    abort();
}

// The loop stops at its next safe point; a reply that is waiting for its
// reader gives up at once, so that point comes soon.
void stopRequested(int sig) {
    stopSignal = sig;
    abandonReply();
}

// A failed write of sendPacket lands here instead of raising SIGPIPE.
void pipeSignal(int sock, int) {
    if (sock == pipeSock) pipeBroken = true;
}

void installSignals() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = fatalSignal;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    // No SA_RESTART: the wait of the loop must return and see the flag.
    sa.sa_handler = stopRequested;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    setPacketFailHook(pipeSignal);
}

// A listening socket or the end of the process, with the start-up message.
int openListener(int domain, const sockaddr *addr, socklen_t len, const char *socketFail,
                 const char *bindFail) {
    int sock = socket(domain, SOCK_STREAM, 0);
    if (sock < 0) {
        perror(socketFail);
        exit(1);
    }
    // Lets a restarted server bind while the last one's TCP connections sit
    // in TIME_WAIT; Linux still refuses the port while a server listens.
    int on = 1;
    if (domain == AF_INET) setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(sock, addr, len) < 0 || listen(sock, 5) < 0) {
        perror(bindFail);
        exit(1);
    }
    return sock;
}

// TCP first: a second server then fails on the port and leaves the first
// one's socket path alone.
void startListening() {
    if (debugLevels) debugPrint(DEBUG_GENERAL, "IP Socket is %d\n", ENGINE_PORT);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(ENGINE_PORT);
    ipSock = openListener(AF_INET, reinterpret_cast<sockaddr *>(&in), sizeof in,
                          "Can't start server : IP Socket ", "Can't start server : IP Bind ");
    if (debugLevels) debugPrint(DEBUG_GENERAL, "UNIX Socket is %s\n", ENGINE_SOCKET_PATH);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s", ENGINE_SOCKET_PATH);
    unlink(ENGINE_SOCKET_PATH);
    unixSock = openListener(AF_UNIX, reinterpret_cast<sockaddr *>(&un), sizeof un,
                            "Can't start server : UNIX Socket ", "Can't start server : UNIX Bind ");
}

void writePidFile() {
    std::string path = std::string(homeDir) + "/veskd.pid";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0744);
    if (fd < 0) {
        perror("Couldn't open PID file");
    } else {
        char text[24];
        int n = snprintf(text, sizeof text, "%ld", static_cast<long>(getpid()));
        if (write(fd, text, static_cast<size_t>(n)) != n) perror("Couldn't write PID file");
        close(fd);
    }
    chmod(path.c_str(), 0744);
}

// A silent or slow peer must not hold the single loop for good: reads wait
// at most this long; sends are bounded by the drain rule of packet_io.
// The user a UNIX-socket peer really is; what it claims is not trusted.
char *peerUserName(long uid) {
    if (passwd *pw = getpwuid(static_cast<uid_t>(uid))) return strdup(pw->pw_name);
    return strdup(std::to_string(uid).c_str());
}

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void endLookup(Pending &p) {
    if (p.lookupPid > 0) {
        kill(p.lookupPid, SIGKILL);
        waitpid(p.lookupPid, nullptr, 0);
    }
    if (p.lookupFd >= 0) close(p.lookupFd);
    p.lookupPid = -1;
    p.lookupFd = -1;
}

// A connection that is refused before it was served: closed and uncounted.
void refusePending(int fd, const char *message) {
    Pending &p = pending[fd];
    endLookup(p);
    p = Pending{};
    startReply(fd);
    refuse(fd, message);
    releaseEntry(fd);
    --clientCount;
}

void greetClient(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    startReply(fd);
    if (sendGreeting(fd) < 0 || flushReply() < 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    pending[fd].state = AWAITING_HANDSHAKE;
    pending[fd].due = nowSeconds() + CLIENT_READ_SECONDS;
}

// The lookup child: the peer's name, or nothing, on the pipe. It keeps no
// other descriptor, so no client or listener outlives the server in it.
[[noreturn]] void lookupChild(int answerFd, const sockaddr_in &peer) {
    if (answerFd != 3) {
        dup2(answerFd, 3);
        answerFd = 3;
    }
    close_range(4, ~0U, 0);
    signal(SIGALRM, SIG_DFL);
    alarm(HOST_LOOKUP_SECONDS + 1);
    if (char *name = peerHostName(&peer)) writeText(answerFd, name);
    _exit(0);
}

void startLookup(int fd) {
    Pending &p = pending[fd];
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
        refusePending(fd, "Can't get hostname for your address");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        lookupChild(ends[1], clientTable[fd].peerAddr);
    }
    close(ends[1]);
    p.lookupFd = ends[0];
    if (pid < 0) {
        refusePending(fd, "Can't get hostname for your address");
        return;
    }
    p.lookupPid = pid;
    p.state = LOOKING_UP;
    p.due = nowSeconds() + HOST_LOOKUP_SECONDS;
}

void finishLookup(int fd) {
    Pending &p = pending[fd];
    char name[NI_MAXHOST + 1];
    ssize_t n = read(p.lookupFd, name, NI_MAXHOST);
    if (n < 0 && errno == EAGAIN) return;
    endLookup(p);
    if (n <= 0) {
        refusePending(fd, "Can't get hostname for your address");
        return;
    }
    name[n] = '\0';
    clientTable[fd].hostName = strdup(name);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Host = %s\n", name);
    greetClient(fd);
}

void acceptClient(int listener) {
    const bool isUnix = listener == unixSock;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        perror("Error in accept ");
        return;
    }
    if (fd >= CLIENT_TABLE_SIZE) {
        refuse(fd, "Too many connections");
        return;
    }
    releaseEntry(fd);
    pending[fd] = Pending{};
    requests[fd] = Request{};
    startReply(fd);
    if (++clientCount > MAX_CLIENTS) {
        --clientCount;
        refuse(fd, "Too many connections");
        return;
    }
    if (debugLevels) debugPrint(DEBUG_GENERAL, "New connection received on %d\n", fd);
    ClientEntry &c = clientTable[fd];
    if (!isUnix) {
        socklen_t len = sizeof c.peerAddr;
        getpeername(fd, reinterpret_cast<sockaddr *>(&c.peerAddr), &len);
        len = sizeof c.localAddr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&c.localAddr), &len);
        startLookup(fd);
        return;
    }
    c.isUnix = 1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        c.peerUid = static_cast<long>(cred.uid);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Host = UNIX domain\n");
    greetClient(fd);
}

// Takes what has arrived of one packet into `bytes` (header first), never
// past the packet's end. 1 when it is whole, 0 when more must come, -1 when
// the stream ended or failed or the header is no length of 1 to
// MAX_PACKET_LEN (what the blocking packet reader would refuse).
int gatherPacket(int fd, std::string &bytes) {
    for (;;) {
        size_t want = 4;
        if (bytes.size() >= 4) {
            int32_t n = decodeInt32(reinterpret_cast<const unsigned char *>(bytes.data()));
            if (n > MAX_PACKET_LEN) {
                fprintf(stderr, "Packet too large (%d)\n", n);
                return -1;
            }
            if (n <= 0) return -1;
            want = 4 + static_cast<size_t>(n);
        }
        size_t have = bytes.size();
        if (have == want) return 1;
        bytes.resize(want);
        ssize_t got = recv(fd, bytes.data() + have, want - have, MSG_DONTWAIT);
        int err = errno;
        bytes.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0 && err == EINTR) continue;
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return 0;
        if (got <= 0) return -1;
    }
}

// Takes what has arrived of the handshake packet and accepts the client
// once it is whole.
void readHandshake(int fd) {
    Pending &p = pending[fd];
    int got = gatherPacket(fd, p.bytes);
    if (got == 0) return;
    if (got < 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    // The text as the packet reader would leave it: up to its first NUL.
    std::string text(p.bytes.c_str() + 4);
    p = Pending{};
    const char *line = text.c_str() + strspn(text.c_str(), "\n");
    size_t lineLen = strcspn(line, "\n");
    if (lineLen == 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    ClientEntry &c = clientTable[fd];
    if (c.isUnix && c.peerUid >= 0)
        c.userName = peerUserName(c.peerUid);
    else
        c.userName = strndup(line, lineLen);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "User = %s\n", c.userName);
    startReply(fd);
    if (sendEnd(fd) < 0 || flushReply() < 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    FD_SET(fd, &masterSet);
}

// Ends the waits that ran out: a lookup without an answer leaves the peer
// without a name, a handshake that did not come in time is a bad one.
void sweepPending(double now) {
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        Pending &p = pending[fd];
        if (p.state == NOT_PENDING || p.due > now) continue;
        refusePending(fd, p.state == LOOKING_UP ? "Can't get hostname for your address"
                                                : "Bad handshake");
    }
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd)
        if (!requests[fd].bytes.empty() && requests[fd].due <= now) runRequest(fd, -1);
}

// The pending descriptors to watch, and the time to the first due one
// (negative when there is none).
double watchPending(fd_set *working, int *highest) {
    double first = -1;
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        const Pending &p = pending[fd];
        if (p.state == NOT_PENDING) continue;
        int watched = p.state == LOOKING_UP ? p.lookupFd : fd;
        FD_SET(watched, working);
        if (watched > *highest) *highest = watched;
        if (first < 0 || p.due < first) first = p.due;
    }
    for (const Request &r : requests)
        if (!r.bytes.empty() && (first < 0 || r.due < first)) first = r.due;
    return first;
}

bool needsDatabase(int fd) {
    if (clientTable[fd].dbName) return true;
    sendError(fd, "No Database Selected");
    return false;
}

bool administrator(int fd) {
    if (isLocalRoot(&clientTable[fd])) return true;
    sendError(fd, "Permission denied");
    return false;
}

// usableDbName decides; the reply names what is wrong with the name.
bool validDbName(int fd, const std::string &name) {
    if (usableDbName(name.c_str())) return true;
    if (name.empty())
        sendError(fd, "No database name given");
    else if (name.size() > static_cast<size_t>(MAX_DB_NAME_LEN))
        sendError(fd, "Database name too long");
    else {
        veskInit(name.c_str()); // refuses the name with its own text
        sendError(fd, nullptr);
    }
    return false;
}

void initDb(int fd, const char *arg) {
    ClientEntry &c = clientTable[fd];
    std::string name = nameArgument(arg);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "DBName = %s\n", name.c_str());
    if (!validDbName(fd, name)) return;
    int bits = checkAccess(name.c_str(), &c);
    if (bits == 0) {
        sendError(fd, "Access to database denied");
        return;
    }
    if (veskInit(name.c_str()) < 0) {
        sendError(fd, nullptr);
        return;
    }
    free(c.dbName);
    c.dbName = strdup(name.c_str());
    c.accessBits = bits;
    sendOk(fd);
}

void runQuery(int fd, const char *arg) {
    ClientEntry &c = clientTable[fd];
    if (!needsDatabase(fd)) return;
    // The replies overwrite packetBuf, which holds the text now.
    std::string query(arg);
    if (debugLevel(DEBUG_QUERY)) {
        fputs("\n", stderr);
        debugPrint(DEBUG_QUERY, "Query = %s", query.c_str());
    }
    setCurrentDB(c.dbName);
    setAccess(c.accessBits);
    veskParseQuery(query.c_str(), fd);
}

void dispatch(int fd, int code, const char *arg) {
    ClientEntry &c = clientTable[fd];
    if (code != CMD_QUIT && code != CMD_QUERY && code >= CMD_QUIT && code <= CMD_SHUTDOWN)
        setProcTitle("%s", commandName(code));
    switch (code) {
    case CMD_QUIT:
        if (debugLevels) debugPrint(DEBUG_GENERAL, "DB QUIT!\n");
        closeClient(fd);
        break;
    case CMD_INIT_DB:
        initDb(fd, arg);
        break;
    case CMD_QUERY:
        runQuery(fd, arg);
        break;
    case CMD_DB_LIST:
        veskListDBs(fd);
        break;
    case CMD_TABLE_LIST:
        if (!needsDatabase(fd)) break;
        veskListTables(fd, c.dbName);
        break;
    case CMD_FIELD_LIST: {
        if (!needsDatabase(fd)) break;
        std::string table = nameArgument(arg);
        if (table.empty()) {
            sendError(fd, "No table name given");
            break;
        }
        veskListFields(fd, table.c_str(), c.dbName);
        break;
    }
    case CMD_CREATE_DB: {
        std::string name = nameArgument(arg);
        // The catalog judges the name and answers with its own error texts.
        createDatabase(fd, name.c_str());
        break;
    }
    case CMD_DROP_DB: {
        if (!administrator(fd)) break;
        std::string name = nameArgument(arg);
        dropDatabase(fd, name.c_str());
        break;
    }
    case CMD_RELOAD_ACL:
        if (!administrator(fd)) break;
        // reloadAcl leaves its error reply in packetBuf when it fails.
        if (reloadAcl() < 0)
            sendBuffered(fd);
        else
            sendEnd(fd);
        break;
    case CMD_SHUTDOWN:
        if (!administrator(fd)) break;
        sendEnd(fd);
        flushReply();
        serverShutdown(-1);
        exit(0);
    default:
        sendError(fd, "Unknown command");
        break;
    }
}

// After the command, when one of its writes failed: the peer is gone.
void dropBrokenClient() {
    if (!pipeBroken || pipeSock < 0 || !pipeSet || !FD_ISSET(pipeSock, pipeSet)) return;
    printf("Forced close of client on socket %d due to pipe sig\n", pipeSock);
    fflush(stdout);
    closeClient(pipeSock);
}

// Runs the request in packetBuf, n bytes long (n < 1: the read failed, and
// the connection ends as on Quit).
void runRequest(int fd, int n) {
    requests[fd] = Request{};
    setPipeClient(fd, &masterSet);
    startReply(fd);
    // A failed read, an empty or oversized packet all end the connection.
    int code = n > 0 ? parseDecimal(packetBuf) : CMD_QUIT;
    // Behind the code and its ':'; a shorter request has no argument (never
    // what an earlier packet left in the buffer).
    const char *arg = n >= 3 ? packetBuf + 2 : "";
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Command on sock %d = %d (%s)\n", fd, code, commandName(code));
    dispatch(fd, code, arg);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Command Processed!\n");
    // The command's answer ends here, whatever path it took.
    flushReply();
    dropBrokenClient();
    setPipeClient(-1, nullptr);
}

// Takes what has arrived of the client's next request and runs it once it
// is whole.
void serveClient(int fd) {
    Request &r = requests[fd];
    int got = gatherPacket(fd, r.bytes);
    if (got == 0) {
        if (!r.bytes.empty() && r.due == 0) r.due = nowSeconds() + CLIENT_READ_SECONDS;
        return;
    }
    int n = -1;
    if (got > 0) {
        n = static_cast<int>(r.bytes.size() - 4);
        memcpy(packetBuf, r.bytes.data() + 4, static_cast<size_t>(n));
        packetBuf[n] = '\0';
    }
    runRequest(fd, n);
}

// The stop signals are let through only while the loop waits (and while a
// reply waits for its reader), so a stop never lands inside a command.
void serveForever(const sigset_t &waitMask) {
    for (;;) {
        if (stopSignal) serverShutdown(stopSignal);
        fd_set working = masterSet;
        FD_SET(ipSock, &working);
        FD_SET(unixSock, &working);
        int highest = SELECT_LIMIT - 1;
        double due = watchPending(&working, &highest);
        timespec wait{};
        if (due >= 0) {
            double left = due - nowSeconds();
            if (left < 0) left = 0;
            wait.tv_sec = static_cast<time_t>(left);
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        }
        setProcTitle("Idle - %d clients", clientCount);
        int ready = pselect(highest + 1, &working, nullptr, nullptr, due >= 0 ? &wait : nullptr,
                            &waitMask);
        if (stopSignal) serverShutdown(stopSignal);
        sweepPending(nowSeconds());
        if (ready <= 0) continue;
        if (FD_ISSET(unixSock, &working)) {
            acceptClient(unixSock);
            continue;
        }
        if (FD_ISSET(ipSock, &working)) {
            acceptClient(ipSock);
            continue;
        }
        for (int fd = 3; fd < CLIENT_TABLE_SIZE && !stopSignal; ++fd) {
            const Pending &p = pending[fd];
            if (p.state == LOOKING_UP && FD_ISSET(p.lookupFd, &working))
                finishLookup(fd);
            else if (p.state == AWAITING_HANDSHAKE && FD_ISSET(fd, &working))
                readHandshake(fd);
            else if (FD_ISSET(fd, &working) && FD_ISSET(fd, &masterSet))
                serveClient(fd);
        }
    }
}

std::string absoluteHome(const char *home) {
    if (home[0] == '/') return home;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return home;
    return std::string(cwd) + "/" + home;
}

} // namespace

void setPipeClient(int sock, fd_set *set) {
    pipeSock = sock;
    pipeSet = set;
    pipeBroken = false;
}

int main(int argc, char **argv) {
    makeTitleRoom(argc, argv);
    const char *home = getenv("VESK_HOME");
    static std::string homeText = absoluteHome(home && *home ? home : "/usr/local/kel");
    homeDir = homeText.c_str();
    umask(0);
    clientCount = 0;
    for (int fd = 0; fd < CLIENT_TABLE_SIZE; ++fd) clientTable[fd].peerUid = -1;
    if (chdir(homeDir) != 0) {
        // Every path is built from homeDir, so a home that cannot be entered
        // shows at the first file that needs it.
    }
    initDebug();
    initPacketBuf();
    startListening();
    initTableCache();
    initProcTitle(argv);
    writePidFile();
    umask(0);

    // Block the stop signals before their handlers exist; pselect opens them.
    static sigset_t stopMask, waitMask;
    sigemptyset(&stopMask);
    sigaddset(&stopMask, SIGINT);
    sigaddset(&stopMask, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stopMask, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGQUIT);
    installSignals();
    setSendWaitMask(&waitMask);

    loadAcl(1);
    FD_ZERO(&masterSet);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Vesklite debug mode.  Waiting for connections.\n");
    serveForever(waitMask);
}
