// veskd: start-up, the two listeners, the client table, the select loop and
// the dispatch of the request codes, the stops and the status title.
#include "server.h"

#include "acl.h"
#include "catalog.h"
#include "debug.h"
#include "debug_malloc.h"
#include "packet_io.h"
#include "vesk_proc.h"
#include "veskdb.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

const char *homeDir = "/usr/local/kel";
ClientEntry clientTable[CLIENT_TABLE_SIZE];
int clientCount = 0;
int currentSock = -1;

namespace {

constexpr int TITLE_LEN = 50;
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

char *titleArea = nullptr;
size_t titleLen = 0;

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
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void closeClient(int fd) {
    FD_CLR(fd, &masterSet);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    releaseEntry(fd);
    --clientCount;
}

// Only write(2) below: the forced stop runs it from a signal handler.
void writeText(int fd, const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t w = write(fd, text, left);
        if (w <= 0) return;
        text += w;
        left -= static_cast<size_t>(w);
    }
}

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

void stopRequested(int sig) { stopSignal = sig; }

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

// A silent or slow peer must not hold the single loop for good.
void setDeadlines(int fd) {
    timeval tv{};
    tv.tv_sec = CLIENT_READ_SECONDS;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The user a UNIX-socket peer really is; what it claims is not trusted.
char *peerUserName(long uid) {
    if (passwd *pw = getpwuid(static_cast<uid_t>(uid))) return strdup(pw->pw_name);
    return strdup(std::to_string(uid).c_str());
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
    if (++clientCount > MAX_CLIENTS) {
        --clientCount;
        refuse(fd, "Too many connections");
        return;
    }
    if (debugLevels) debugPrint(DEBUG_GENERAL, "New connection received on %d\n", fd);
    ClientEntry &c = clientTable[fd];
    auto fail = [&](const char *message) {
        refuse(fd, message);
        releaseEntry(fd);
        --clientCount;
    };
    if (!isUnix) {
        socklen_t len = sizeof c.peerAddr;
        getpeername(fd, reinterpret_cast<sockaddr *>(&c.peerAddr), &len);
        len = sizeof c.localAddr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&c.localAddr), &len);
        char host[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr *>(&c.peerAddr), sizeof c.peerAddr, host,
                        sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
            fail("Can't get hostname for your address");
            return;
        }
        c.hostName = strdup(host);
        if (debugLevels) debugPrint(DEBUG_GENERAL, "Host = %s\n", c.hostName);
    } else {
        c.isUnix = 1;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            c.peerUid = static_cast<long>(cred.uid);
        if (debugLevels) debugPrint(DEBUG_GENERAL, "Host = UNIX domain\n");
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setDeadlines(fd);

    packetFormat("0:%d:%s\n", PROTOCOL_VERSION, SERVER_VERSION);
    int n = sendPacket(fd) < 0 ? -1 : recvPacket(fd);
    const char *line = n > 0 ? packetBuf + strspn(packetBuf, "\n") : "";
    size_t lineLen = strcspn(line, "\n");
    if (lineLen == 0) {
        fail("Bad handshake");
        return;
    }
    if (c.isUnix && c.peerUid >= 0)
        c.userName = peerUserName(c.peerUid);
    else
        c.userName = strndup(line, lineLen);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "User = %s\n", c.userName);
    packetFormat("-100:\n");
    if (sendPacket(fd) < 0) {
        fail("Bad handshake");
        return;
    }
    FD_SET(fd, &masterSet);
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

bool validDbName(int fd, const std::string &name) {
    if (name.empty()) {
        sendError(fd, "No database name given");
        return false;
    }
    if (name.size() > static_cast<size_t>(MAX_DB_NAME_LEN)) {
        sendError(fd, "Database name too long");
        return false;
    }
    return true;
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
    currentSock = fd;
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
        currentSock = fd;
        veskListDBs(fd);
        break;
    case CMD_TABLE_LIST:
        if (!needsDatabase(fd)) break;
        currentSock = fd;
        veskListTables(fd, c.dbName);
        break;
    case CMD_FIELD_LIST: {
        if (!needsDatabase(fd)) break;
        std::string table = nameArgument(arg);
        if (table.empty()) {
            sendError(fd, "No table name given");
            break;
        }
        currentSock = fd;
        veskListFields(fd, table.c_str(), c.dbName);
        break;
    }
    case CMD_CREATE_DB: {
        std::string name = nameArgument(arg);
        if (validDbName(fd, name)) createDatabase(fd, name.c_str());
        break;
    }
    case CMD_DROP_DB: {
        if (!administrator(fd)) break;
        std::string name = nameArgument(arg);
        if (validDbName(fd, name)) dropDatabase(fd, name.c_str());
        break;
    }
    case CMD_RELOAD_ACL:
        if (!administrator(fd)) break;
        // reloadAcl leaves its error reply here when it fails.
        packetFormat("-100:\n");
        reloadAcl();
        sendPacket(fd);
        break;
    case CMD_SHUTDOWN:
        if (!administrator(fd)) break;
        packetFormat("-100:\n");
        sendPacket(fd);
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

void serveClient(int fd) {
    setPipeClient(fd, &masterSet);
    int n = recvPacket(fd);
    // A failed read, an empty or oversized packet all end the connection.
    int code = n > 0 ? parseDecimal(packetBuf) : CMD_QUIT;
    // Behind the code and its ':'; a shorter request has no argument (never
    // what an earlier packet left in the buffer).
    const char *arg = n >= 3 ? packetBuf + 2 : "";
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Command on sock %d = %d (%s)\n", fd, code, commandName(code));
    dispatch(fd, code, arg);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Command Processed!\n");
    dropBrokenClient();
    setPipeClient(-1, nullptr);
}

// The stop signals are let through only while the loop waits, so a stop
// never lands inside a command.
void serveForever(const sigset_t &waitMask) {
    for (;;) {
        fd_set working = masterSet;
        FD_SET(ipSock, &working);
        FD_SET(unixSock, &working);
        setProcTitle("Idle - %d clients", clientCount);
        int ready = pselect(SELECT_LIMIT, &working, nullptr, nullptr, nullptr, &waitMask);
        if (stopSignal) serverShutdown(stopSignal);
        if (ready < 0) continue;
        if (FD_ISSET(unixSock, &working)) {
            acceptClient(unixSock);
            continue;
        }
        if (FD_ISSET(ipSock, &working)) {
            acceptClient(ipSock);
            continue;
        }
        for (int fd = 3; fd < CLIENT_TABLE_SIZE; ++fd)
            if (FD_ISSET(fd, &working) && FD_ISSET(fd, &masterSet)) serveClient(fd);
    }
}

// Re-runs the program with a blank argv[0] long enough for the titles.
void makeTitleRoom(int argc, char **argv) {
    if (!hasDebugWord(getenv("VANDREL_DEBUG"), "proctitle")) return;
    if (!argv[0] || argv[0][0] == ' ') return;
    std::string blanks(TITLE_LEN, ' ');
    std::vector<char *> args(argv, argv + argc);
    args[0] = blanks.data();
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    perror("Exec failed");
    exit(1);
}

std::string absoluteHome(const char *home) {
    if (home[0] == '/') return home;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return home;
    return std::string(cwd) + "/" + home;
}

} // namespace

int sendError(int sock, const char *message) {
    packetFormat("-1:%s\n", message ? message : errorBuffer);
    return sendPacket(sock);
}

int sendOk(int sock) {
    packetFormat("1:\n");
    return sendPacket(sock);
}

void setPipeClient(int sock, fd_set *set) {
    pipeSock = sock;
    pipeSet = set;
    pipeBroken = false;
}

void initProcTitle(char **argv) {
    if (!procTitleFlag || !argv[0]) return;
    titleArea = argv[0];
    titleLen = strlen(argv[0]);
    setProcTitle("Starting");
}

void setProcTitle(const char *format, ...) {
    if (!procTitleFlag || !titleArea || !format) return;
    char text[TITLE_LEN + 1];
    int prefix = snprintf(text, sizeof text, "Vesk : ");
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, ap);
    va_end(ap);
    size_t room = titleLen < static_cast<size_t>(TITLE_LEN) ? titleLen : TITLE_LEN;
    size_t n = strnlen(text, room);
    memset(titleArea, ' ', room);
    memcpy(titleArea, text, n);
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
    sigset_t stopMask, waitMask;
    sigemptyset(&stopMask);
    sigaddset(&stopMask, SIGINT);
    sigaddset(&stopMask, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stopMask, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGQUIT);
    installSignals();

    loadAcl(1);
    FD_ZERO(&masterSet);
    if (debugLevels) debugPrint(DEBUG_GENERAL, "Vesklite debug mode.  Waiting for connections.\n");
    serveForever(waitMask);
}
