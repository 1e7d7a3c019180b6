// veskd: start-up, the two listeners, the signals, the status title and the
// select loop in its steps (taking what has arrived, accepting, serving one
// command of every ready client, judging the deadlines), the dispatch of the
// request codes and the stops.
#include "server.h"

#include "acl.h"
#include "catalog.h"
#include "client.h"
#include "debug.h"
#include "debug_malloc.h"
#include "engine_env.h"
#include "fd_io.h"
#include "host_lookup.h"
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
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

int clientCount = 0;

namespace {

constexpr int SELECT_LIMIT = 101; // select covers descriptors 0 to 100

// A listener whose accept fails for want of descriptors rests this long
// instead of failing again at once; its complaint is written at most once a
// second.
constexpr double ACCEPT_PAUSE_SECONDS = 0.1;
// A stop lets the answers already made leave for this long, to readers that
// keep taking bytes: one that takes nothing for STOP_IDLE_SECONDS loses its
// answer at once.
constexpr double STOP_DRAIN_SECONDS = 5.0;
constexpr double STOP_IDLE_SECONDS = 1.0;

struct Listener {
    int sock = -1;
    double pausedUntil = 0;
    double lastComplaint = -1;
};
Listener ipListener, unixListener;
fd_set masterSet;

// The client being served; a failed write to it drops it after its command,
// so nothing the command still uses is released under it.
int pipeSock = -1;
fd_set *pipeSet = nullptr;

// Set by SIGINT/SIGQUIT while the loop waits; between commands the loop
// asks for them itself (sigpending), since a wait that finds descriptors
// ready lets no signal in.
volatile sig_atomic_t stopSignal = 0;
sigset_t waitMask;

// Tells a lookup's answer from an earlier connection's on the same socket.
unsigned lookupGeneration = 0;
// The cycle's clock, for the lookup answers' callback.
double answerTime = 0;

void runRequest(int fd, int n);

const char *const commandNames[] = {"???",     "Quit",       "Init DB",    "Query",
                                    "DB List", "Table List", "Field List", "Create DB",
                                    "Drop DB", "Reload ACL", "Shutdown",   "???"};

const char *commandName(int code) {
    return (code >= CMD_QUIT && code <= CMD_SHUTDOWN) ? commandNames[code] : commandNames[0];
}

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A name argument: the first run without "\n" or "\r", leading ones skipped.
std::string nameArgument(const char *arg) {
    while (*arg == '\n' || *arg == '\r')
        ++arg;
    return std::string(arg, strcspn(arg, "\n\r"));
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
    resetClient(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    releaseEntry(fd);
    --clientCount;
}

// The broken-pipe drop: the peer is gone, or took nothing for too long.
void dropClient(int fd) {
    printf("Forced close of client on socket %d due to pipe sig\n", fd);
    fflush(stdout);
    closeClient(fd);
}

// Async-signal-safe: the forced stop runs it from a signal handler.
void writeText(int fd, const char *text) {
    writeAll(fd, text, strlen(text));
}

void writeNumber(int fd, long value) {
    char digits[24];
    char *p = digits + sizeof digits;
    *--p = '\0';
    bool negative = value < 0;
    unsigned long v =
        negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative)
        *--p = '-';
    writeText(fd, p);
}

// Closes the clients with a database selected and the listeners, and
// removes the socket path: the part both stops share.
void closeEverything() {
    lookupStop();
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        if (!clientTable[fd].dbName)
            continue;
        writeText(1, "Forcing close on Socket ");
        writeNumber(1, fd);
        writeText(1, "\n");
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (int sock : {ipListener.sock, unixListener.sock}) {
        if (sock < 0)
            continue;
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
    if (sig >= 0)
        exit(1);
}

void fatalSignal(int sig) {
    writeText(2, "\nHit by a sig ");
    writeNumber(2, sig);
    writeText(2, "\n\n");
    writeText(1, "\n\nForced server shutdown due to bad signal!\n\n");
    closeEverything();
    removeParkFolder();
    abort();
}

// The loop stops at its next safe point.
void stopRequested(int sig) {
    stopSignal = sig;
}

void installSignals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = fatalSignal;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    // No SA_RESTART: the wait of the loop must return and see the flag.
    sa.sa_handler = stopRequested;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    // A write to a peer that is gone fails and drops that client alone.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    setPacketSender(clientSend);
}

// The answers already made leave, for STOP_DRAIN_SECONDS at most, to the
// readers that keep taking bytes; what is left then is discarded.
void drainAnswers() {
    const double start = nowSeconds();
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        if (clients[fd].parked.empty())
            continue;
        clients[fd].idleSince = start;
        serveParked(fd, start, false);
    }
    for (;;) {
        pollfd waiting[CLIENT_TABLE_SIZE];
        nfds_t count = 0;
        double now = nowSeconds();
        for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
            Client &c = clients[fd];
            if (c.state != CLIENT_SERVED || c.parked.empty())
                continue;
            if (now - c.idleSince >= STOP_IDLE_SECONDS || now - start >= STOP_DRAIN_SECONDS)
                discardParked(fd);
            else
                waiting[count++] = pollfd{fd, POLLOUT, 0};
        }
        if (count == 0)
            return;
        poll(waiting, count, 100);
        now = nowSeconds();
        for (nfds_t i = 0; i < count; ++i)
            if (serveParked(waiting[i].fd, now, waiting[i].revents != 0) < 0)
                discardParked(waiting[i].fd);
    }
}

// The orderly stop at a safe point: sig from SIGINT or SIGQUIT (exit status
// 1), or -1 for the Shutdown command (exit status 0).
[[noreturn]] void stopServer(int sig) {
    drainAnswers();
    serverShutdown(sig);
    removeParkFolder();
    exit(0);
}

// A stop signal that has come, or 0.
int pendingStop() {
    if (stopSignal)
        return stopSignal;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : {SIGINT, SIGQUIT})
        if (sigismember(&pending, sig))
            return sig;
    return 0;
}

// A safe point of the loop: between commands.
void stopIfAsked() {
    if (int sig = pendingStop())
        stopServer(sig);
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
    if (domain == AF_INET)
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(sock, addr, len) < 0 || listen(sock, 5) < 0) {
        perror(bindFail);
        exit(1);
    }
    return sock;
}

// TCP first: a second server then fails on the port and leaves the first
// one's socket path alone.
void startListening() {
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "IP Socket is %d\n", ENGINE_PORT);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(ENGINE_PORT);
    ipListener.sock =
        openListener(AF_INET, reinterpret_cast<sockaddr *>(&in), sizeof in,
                     "Can't start server : IP Socket ", "Can't start server : IP Bind ");
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "UNIX Socket is %s\n", ENGINE_SOCKET_PATH);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s", ENGINE_SOCKET_PATH);
    unlink(ENGINE_SOCKET_PATH);
    unixListener.sock =
        openListener(AF_UNIX, reinterpret_cast<sockaddr *>(&un), sizeof un,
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
        if (write(fd, text, static_cast<size_t>(n)) != n)
            perror("Couldn't write PID file");
        close(fd);
    }
    chmod(path.c_str(), 0744);
}

// The user a UNIX-socket peer really is; what it claims is not trusted.
char *peerUserName(long uid) {
    if (passwd *pw = getpwuid(static_cast<uid_t>(uid)))
        return strdup(pw->pw_name);
    return strdup(std::to_string(uid).c_str());
}

// A connection that is refused before it was served: closed and uncounted.
void refusePending(int fd, const char *message) {
    if (clients[fd].state == CLIENT_LOOKING_UP)
        lookupCancel(clients[fd].lookupTag);
    resetClient(fd);
    refuse(fd, message);
    resetClient(fd);
    releaseEntry(fd);
    --clientCount;
}

void greetClient(int fd, double now) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (sendGreeting(fd) < 0 || flushReply() < 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    clients[fd].state = CLIENT_AWAITING_HANDSHAKE;
    clients[fd].due = now + CLIENT_READ_SECONDS;
}

// A lookup's answer: the peer's name, or null for none.
void takeLookupAnswer(unsigned tag, const char *name) {
    int fd = static_cast<int>(tag % CLIENT_TABLE_SIZE);
    Client &c = clients[fd];
    if (c.state != CLIENT_LOOKING_UP || c.lookupTag != tag)
        return;
    if (!name) {
        refusePending(fd, "Can't get hostname for your address");
        return;
    }
    clientTable[fd].hostName = strdup(name);
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Host = %s\n", name);
    greetClient(fd, answerTime);
}

void takeLookupAnswers(double now) {
    answerTime = now;
    lookupTakeAnswers(takeLookupAnswer);
}

// An accept that failed: a listener short of descriptors rests a while, and
// says so at most once a second.
void acceptFailed(Listener &l, double now) {
    int err = errno;
    bool shortOfRoom = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    if (shortOfRoom)
        l.pausedUntil = now + ACCEPT_PAUSE_SECONDS;
    if (shortOfRoom && l.lastComplaint >= 0 && now - l.lastComplaint < 1.0)
        return;
    l.lastComplaint = now;
    errno = err;
    perror("Error in accept ");
}

// One connection of the listener: counted, then looked up (TCP) or greeted
// (UNIX socket) -- or refused when there is no room for it.
void acceptClient(Listener &l, double now) {
    const bool isUnix = &l == &unixListener;
    int fd = accept(l.sock, nullptr, nullptr);
    if (fd < 0) {
        acceptFailed(l, now);
        return;
    }
    if (fd >= CLIENT_TABLE_SIZE) {
        refuse(fd, "Too many connections");
        return;
    }
    releaseEntry(fd);
    resetClient(fd);
    if (++clientCount > MAX_CLIENTS) {
        --clientCount;
        refuse(fd, "Too many connections");
        return;
    }
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "New connection received on %d\n", fd);
    ClientEntry &c = clientTable[fd];
    if (!isUnix) {
        socklen_t len = sizeof c.peerAddr;
        getpeername(fd, reinterpret_cast<sockaddr *>(&c.peerAddr), &len);
        len = sizeof c.localAddr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&c.localAddr), &len);
        Client &client = clients[fd];
        client.lookupTag = ++lookupGeneration * CLIENT_TABLE_SIZE + static_cast<unsigned>(fd);
        if (lookupAsk(client.lookupTag, c.peerAddr) < 0) {
            refusePending(fd, "Can't get hostname for your address");
            return;
        }
        client.state = CLIENT_LOOKING_UP;
        client.due = now + HOST_LOOKUP_SECONDS;
        return;
    }
    c.isUnix = 1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        c.peerUid = static_cast<long>(cred.uid);
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Host = UNIX domain\n");
    greetClient(fd, now);
}

// The whole handshake packet: the client is accepted, or refused.
void acceptHandshake(int fd) {
    Client &client = clients[fd];
    // The text as the packet reader would leave it: up to its first NUL.
    std::string text(client.bytes.c_str() + 4);
    client.bytes.clear();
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
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "User = %s\n", c.userName);
    if (sendEnd(fd) < 0 || flushReply() < 0) {
        refusePending(fd, "Bad handshake");
        return;
    }
    client.state = CLIENT_SERVED;
    client.due = 0;
    FD_SET(fd, &masterSet);
}

// Takes what has arrived of the handshake packet and accepts the client
// once it is whole.
void readHandshake(int fd) {
    int got = gatherPacket(fd, clients[fd].bytes);
    if (got < 0)
        refusePending(fd, "Bad handshake");
    else if (got > 0)
        acceptHandshake(fd);
}

bool needsDatabase(int fd) {
    if (clientTable[fd].dbName)
        return true;
    sendError(fd, "No Database Selected");
    return false;
}

bool administrator(int fd) {
    if (isLocalRoot(&clientTable[fd]))
        return true;
    sendError(fd, "Permission denied");
    return false;
}

// usableDbName decides; the reply names what is wrong with the name.
bool validDbName(int fd, const std::string &name) {
    if (usableDbName(name.c_str()))
        return true;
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
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "DBName = %s\n", name.c_str());
    if (!validDbName(fd, name))
        return;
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
    if (!needsDatabase(fd))
        return;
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
        if (debugLevels)
            debugPrint(DEBUG_GENERAL, "DB QUIT!\n");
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
        if (!needsDatabase(fd))
            break;
        veskListTables(fd, c.dbName);
        break;
    case CMD_FIELD_LIST: {
        if (!needsDatabase(fd))
            break;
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
        if (!administrator(fd))
            break;
        std::string name = nameArgument(arg);
        dropDatabase(fd, name.c_str());
        break;
    }
    case CMD_RELOAD_ACL:
        if (!administrator(fd))
            break;
        // reloadAcl leaves its error reply in packetBuf when it fails.
        if (reloadAcl() < 0)
            sendBuffered(fd);
        else
            sendEnd(fd);
        break;
    case CMD_SHUTDOWN:
        if (!administrator(fd))
            break;
        sendEnd(fd);
        flushReply();
        stopServer(-1);
    default:
        sendError(fd, "Unknown command");
        break;
    }
}

std::string absoluteHome(const char *home) {
    if (home[0] == '/')
        return home;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return home;
    return std::string(cwd) + "/" + home;
}

// After the command, when one of its writes failed: the peer is gone.
void dropBrokenClient() {
    if (pipeSock < 0 || !pipeSet || !FD_ISSET(pipeSock, pipeSet) || !clients[pipeSock].broken)
        return;
    dropClient(pipeSock);
}

// Runs the request in packetBuf, n bytes long (n < 1: the read failed, and
// the connection ends as on Quit).
void runRequest(int fd, int n) {
    clients[fd].bytes.clear();
    clients[fd].due = 0;
    setPipeClient(fd, &masterSet);
    // A failed read, an empty or oversized packet all end the connection.
    int code = n > 0 ? parseDecimal(packetBuf) : CMD_QUIT;
    // Behind the code and its ':'; a shorter request has no argument (never
    // what an earlier packet left in the buffer).
    const char *arg = n >= 3 ? packetBuf + 2 : "";
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Command on sock %d = %d (%s)\n", fd, code, commandName(code));
    dispatch(fd, code, arg);
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Command Processed!\n");
    // The command's answer ends here, whatever path it took.
    flushReply();
    dropBrokenClient();
    setPipeClient(-1, nullptr);
}

// The loop's turn at a parked answer; a reader that is gone is dropped.
void sendParked(int fd, double now, bool writable) {
    if (serveParked(fd, now, writable) < 0)
        dropClient(fd);
}

// Whether a client in the table is one the serve step may read from: past
// its handshake, and with no answer still waiting for its reader (its next
// request is read only once the answer has left).
bool readyForRequest(int fd) {
    return clients[fd].state == CLIENT_SERVED && clients[fd].parked.empty();
}

} // namespace

int parseDecimal(const char *p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    return static_cast<int>(v);
}

void setPipeClient(int sock, fd_set *set) {
    pipeSock = sock;
    pipeSet = set;
}

void admitClient(int fd) {
    clients[fd].state = CLIENT_SERVED;
    FD_SET(fd, &masterSet);
}

void useListeners(int ipSock, int unixSock) {
    ipListener = Listener{};
    unixListener = Listener{};
    ipListener.sock = ipSock;
    unixListener.sock = unixSock;
}

void serveClient(int fd, double now) {
    Client &c = clients[fd];
    int got = gatherPacket(fd, c.bytes);
    if (got == 0) {
        if (!c.bytes.empty() && c.due == 0)
            c.due = now + CLIENT_READ_SECONDS;
        return;
    }
    int n = -1;
    if (got > 0) {
        n = static_cast<int>(c.bytes.size() - 4);
        memcpy(packetBuf, c.bytes.data() + 4, static_cast<size_t>(n));
        packetBuf[n] = '\0';
    }
    runRequest(fd, n);
}

double watchClients(fd_set *readable, fd_set *writable, int *highest, double now) {
    FD_ZERO(readable);
    FD_ZERO(writable);
    *highest = SELECT_LIMIT - 1;
    double first = -1;
    auto dueAt = [&first](double t) {
        if (first < 0 || t < first)
            first = t;
    };
    for (Listener *l : {&unixListener, &ipListener}) {
        if (l->sock < 0)
            continue;
        if (l->pausedUntil > now)
            dueAt(l->pausedUntil);
        else
            FD_SET(l->sock, readable);
    }
    if (int answers = lookupSocket(); answers >= 0 && answers < FD_SETSIZE) {
        FD_SET(answers, readable);
        if (answers > *highest)
            *highest = answers;
    }
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        Client &c = clients[fd];
        switch (c.state) {
        case CLIENT_FREE:
            break;
        case CLIENT_LOOKING_UP:
            dueAt(c.due);
            break;
        case CLIENT_AWAITING_HANDSHAKE:
        case CLIENT_SERVED:
            if (!c.parked.empty()) {
                FD_SET(fd, writable);
                // The reader's clock runs from the first cycle that sees the
                // answer parked, not from the command that made it.
                if (c.idleSince == 0)
                    serveParked(fd, now, false);
                dueAt(c.idleSince + PARK_IDLE_SECONDS);
            } else if (packetWhole(c.bytes)) {
                dueAt(now);
            } else {
                FD_SET(fd, readable);
                if (!c.bytes.empty() || c.state == CLIENT_AWAITING_HANDSHAKE)
                    dueAt(c.due);
            }
            break;
        }
    }
    return first;
}

void runCycle(const fd_set &readable, const fd_set &writable, double now) {
    if (int answers = lookupSocket();
        answers >= 0 && answers < FD_SETSIZE && FD_ISSET(answers, &readable))
        takeLookupAnswers(now);
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd)
        if (!clients[fd].parked.empty() && FD_ISSET(fd, &writable))
            sendParked(fd, now, true);
    // A cycle with a listener ready accepts one connection and serves no
    // command; the UNIX-domain listener goes first.
    for (Listener *l : {&unixListener, &ipListener}) {
        if (l->sock >= 0 && FD_ISSET(l->sock, &readable)) {
            acceptClient(*l, now);
            sweepClients(now);
            return;
        }
    }
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        Client &c = clients[fd];
        bool arrived = FD_ISSET(fd, &readable) || packetWhole(c.bytes);
        if (c.state == CLIENT_AWAITING_HANDSHAKE && c.parked.empty() && arrived) {
            readHandshake(fd);
        } else if (readyForRequest(fd) && arrived) {
            serveClient(fd, now);
            stopIfAsked();
        }
    }
    sweepClients(now);
}

void sweepClients(double now) {
    bool lookupsDue = false;
    for (const Client &c : clients)
        lookupsDue |= c.state == CLIENT_LOOKING_UP && c.due <= now;
    // What has arrived is taken before anyone is judged for time.
    if (lookupsDue)
        takeLookupAnswers(now);
    for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd) {
        Client &c = clients[fd];
        if (c.state == CLIENT_LOOKING_UP && c.due <= now) {
            refusePending(fd, "Can't get hostname for your address");
        } else if (!c.parked.empty()) {
            if (c.idleSince == 0 || now - c.idleSince < PARK_IDLE_SECONDS)
                continue;
            sendParked(fd, now, false);
            if (clients[fd].state != CLIENT_FREE && now - c.idleSince >= PARK_IDLE_SECONDS)
                dropClient(fd);
        } else if ((c.state == CLIENT_AWAITING_HANDSHAKE || !c.bytes.empty()) && c.due <= now &&
                   c.state != CLIENT_FREE && !packetWhole(c.bytes)) {
            int got = gatherPacket(fd, c.bytes);
            if (got > 0)
                continue; // served in the next cycle
            if (c.state == CLIENT_AWAITING_HANDSHAKE)
                refusePending(fd, "Bad handshake");
            else
                runRequest(fd, -1);
        }
    }
}

void startServer(int argc, char **argv) {
    makeTitleRoom(argc, argv);
    const char *home = getenv("VESK_HOME");
    static std::string homeText = absoluteHome(home && *home ? home : "/usr/local/kel");
    homeDir = homeText.c_str();
    umask(0);
    clientCount = 0;
    for (int fd = 0; fd < CLIENT_TABLE_SIZE; ++fd)
        clientTable[fd].peerUid = -1;
    if (chdir(homeDir) != 0) {
        // Every path is built from homeDir, so a home that cannot be entered
        // shows at the first file that needs it.
    }
    initDebug();
    initPacketBuf();
    startListening();
    lookupStart();
    initTableCache();
    initProcTitle(argv);
    writePidFile();
    umask(0);

    // Block the stop signals before their handlers exist; the loop's wait
    // opens them, and between commands the loop asks for them itself.
    sigset_t stopMask;
    sigemptyset(&stopMask);
    sigaddset(&stopMask, SIGINT);
    sigaddset(&stopMask, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stopMask, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGQUIT);
    installSignals();

    loadAcl(1);
    FD_ZERO(&masterSet);
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Vesklite debug mode.  Waiting for connections.\n");
}

void serveForever() {
    for (;;) {
        stopIfAsked();
        fd_set readable, writable;
        int highest = 0;
        double due = watchClients(&readable, &writable, &highest, nowSeconds());
        timespec wait{};
        if (due >= 0) {
            double left = due - nowSeconds();
            if (left < 0)
                left = 0;
            wait.tv_sec = static_cast<time_t>(left);
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        }
        setProcTitle("Idle - %d clients", clientCount);
        int ready = pselect(highest + 1, &readable, &writable, nullptr, due >= 0 ? &wait : nullptr,
                            &waitMask);
        stopIfAsked();
        if (ready < 0) {
            // An interrupted or failed wait starts the next cycle; the
            // deadlines are judged all the same.
            sweepClients(nowSeconds());
            continue;
        }
        runCycle(readable, writable, nowSeconds());
    }
}
