// Connections to veskd: socket, greeting check and user name, the
// administrative requests, and the reply and error-text rules shared with
// the result unit.
#include "vesk_state.h"

#include "packet_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// One buffer for the whole process, overwritten by each failure on any connection. Only some calls
// clear it first, so its text is meaningful only right after a call has reported failure.
char veskErrorText[VESK_ERROR_TEXT_SIZE];
// Shared by all connections: host, server and protocol details describe the latest connection
// attempt, not a particular socket.
veskConnState veskState;

namespace {

// Numbers of the sockets the library has closed; a caller may still hold
// them, and they may name another connection or file by now.
std::set<int> closedSockets;

// The read buffer is kept by socket number, so it is dropped along with the descriptor; otherwise
// a later connection given the same number could start on old bytes. Recording the number makes
// later calls on it fail as a lost connection.
void closeRecorded(int sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
    veskDropReadBuffer(sock);
    closedSockets.insert(sock);
}

// A failed write drops only the connection that was written; no signal
// handler guesses which one it was.
void veskPipeHandler(int sock, int err) {
    // Only the trace depends on the error code; a write that fails for another reason closes the
    // connection too.
    if (err == EPIPE)
        veskTrace(VESK_TRACE_API, "Hit by pipe signal\n");
    // A number already recorded as closed is left alone, because the system may have given it to
    // another file since.
    if (sock >= 0 && !closedSockets.contains(sock))
        veskCloseSocket(sock);
}

// A fresh socket for veskConnect, its number no longer counted as closed.
int openSocket(int domain) {
    int sock = socket(domain, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    // The system reuses descriptor numbers. Without this, a new socket whose number was closed
    // earlier would be refused by veskSocketLost.
    closedSockets.erase(sock);
    veskDropReadBuffer(sock);
    veskSetSocket(sock);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return sock;
}

int connectLocal() {
    // Set before the connection is attempted, so the host text changes even when connecting fails.
    snprintf(veskState.hostInfo, sizeof veskState.hostInfo, "Localhost via UNIX socket");
    veskTrace(VESK_TRACE_API, "Server name = NULL.  Using UNIX sock(%s)\n", ENGINE_SOCKET_PATH);
    int sock = openSocket(AF_UNIX);
    if (sock < 0) {
        veskSetError("Can't create UNIX socket");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ENGINE_SOCKET_PATH);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        veskSetError("Can't connect to local VESK server");
        closeRecorded(sock);
        return -1;
    }
    return sock;
}

// IPv4 only: a dotted address is used as it is, any other text is looked up.
bool resolveHost(const char *host, in_addr *out) {
    in_addr_t a = inet_addr(host);
    if (a != INADDR_NONE) {
        out->s_addr = a;
        return true;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

int connectTcp(const char *host) {
    snprintf(veskState.hostInfo, sizeof veskState.hostInfo, "%s via TCP/IP", host);
    veskTrace(VESK_TRACE_API, "Server name = %s.  Using TCP sock (%d)\n", host, ENGINE_PORT);
    int sock = openSocket(AF_INET);
    if (sock < 0) {
        veskSetError("Can't create IP socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ENGINE_PORT);
    // The socket is opened before the name is resolved, so a failed lookup has to close it too.
    if (!resolveHost(host, &addr.sin_addr)) {
        veskSetError("Unknown VESK Server Host (%s)", host);
        closeRecorded(sock);
        return -1;
    }
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        veskSetError("Can't connect to VESK server on %s", host);
        perror("Connect");
        closeRecorded(sock);
        return -1;
    }
    return sock;
}

// Closes sock after a refused or broken handshake; returns -1.
int failHandshake(int sock) {
    veskCloseSocket(sock);
    return -1;
}

// Greeting "0:<protocol>:<server version>\n", then the user name.
int handshake(int sock) {
    // Zero (end of stream) and negative results are treated alike: without a greeting the
    // connection is given up.
    if (veskRecvPacket(sock) <= 0)
        return veskLostServer(sock);
    if (veskReplyCode() == REPLY_ERROR) {
        veskReplyError("Unknown VESK error");
        return failHandshake(sock);
    }
    const char *colon = strchr(packetBuf, ':');
    if (!colon) {
        veskSetError("Bad packet received from server");
        return failHandshake(sock);
    }
    // For "0:4:1.0.5\n" the text after the first colon is "4:1.0.5\n"; parsing stops at the next
    // colon and gives 4. The version is what follows that colon, without its newline.
    int protocol = veskDecimal(colon + 1);
    if (protocol != PROTOCOL_VERSION) {
        veskSetError("Protocol mismatch. Server Version = %d Client Version = %d", protocol,
                     PROTOCOL_VERSION);
        return failHandshake(sock);
    }
    veskTrace(VESK_TRACE_API, "Vesk protocol version - API=%d, server=%d\n", PROTOCOL_VERSION,
              protocol);
    veskState.protocolInfo = protocol;
    const char *version = strchr(colon + 1, ':');
    if (version) {
        ++version;
        veskTrace(VESK_TRACE_API, "Server greeting = '%s'\n", version);
        size_t len = strlen(version);
        if (len > 0 && version[len - 1] == '\n')
            --len;
        // The version is copied because the next reply overwrites packetBuf. The precision leaves
        // out the newline, and a version too long for serverInfo is cut.
        snprintf(veskState.serverInfo, sizeof veskState.serverInfo, "%.*s", static_cast<int>(len),
                 version);
    } else {
        snprintf(veskState.serverInfo, sizeof veskState.serverInfo, "Error in server handshake!");
    }

    // The name comes from the real user id, not from the environment; a user id without a passwd
    // entry cannot connect.
    const passwd *pw = getpwuid(getuid());
    if (!pw) {
        veskSetError("Can't find your username. Who are you?");
        return failHandshake(sock);
    }
    if (packetFormat("%s\n", pw->pw_name) < 0) {
        veskSetError("Request too long");
        return failHandshake(sock);
    }
    // If the write fails, the fail hook may already have closed sock; veskLostServer checks for
    // that and does not close it twice.
    if (sendPacket(sock) < 0 || veskReadReply(sock) < 0)
        return veskLostServer(sock);
    if (veskReplyCode() == REPLY_ERROR) {
        veskReplyError("Unknown VESK error");
        return failHandshake(sock);
    }
    return sock;
}

// Administrative request: 0 unless the engine answers with an error reply.
int adminRequest(int sock, int code, const char *arg) {
    // Sends one request and takes exactly one reply, which keeps requests and replies in step on
    // the connection. Both steps set the error text themselves when they fail.
    if (veskSendRequest(sock, code, arg) < 0 || veskReadReply(sock) < 0)
        return -1;
    if (veskReplyCode() == REPLY_ERROR) {
        veskReplyError("Unknown VESK error");
        return -1;
    }
    return 0;
}

} // namespace

// Text too long for the buffer is cut and still terminated. The format is interpreted, so variable
// text has to be passed as an argument to "%s".
void veskSetError(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(veskErrorText, sizeof veskErrorText, format, ap);
    va_end(ap);
}

// Reads leading blanks, a sign and digits, and stops at the first other character: "-100:\n" gives
// -100, and text without digits gives 0. Values outside int are clamped to its limits.
int veskDecimal(const char *text) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long v = 0;
    // Digits are no longer added once v has passed INT_MAX, so v stays far below the limit of long
    // long. "99999999999" stops at 9999999999 and is clamped to 2147483647.
    for (; isdigit(static_cast<unsigned char>(*p)); ++p)
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    if (negative)
        v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

int veskReplyCode() {
    return veskDecimal(packetBuf);
}

// Copies the message after the first colon of the reply: "-1:Unknown field\n" leaves "Unknown
// field". A reply without a colon has no message, so the fallback is used.
void veskReplyError(const char *fallback) {
    const char *colon = strchr(packetBuf, ':');
    if (!colon) {
        veskSetError("%s", fallback);
        return;
    }
    size_t len = strlen(colon + 1);
    // len counts from the character after the colon, so colon[len] is the last one. For "-1:ab\n"
    // len is 3, colon[3] is the newline, and 2 remains.
    if (len > 0 && colon[len] == '\n')
        --len;
    if (len > sizeof veskErrorText - 1)
        len = sizeof veskErrorText - 1;
    // Copied as bytes and not through a format, so a percent sign in the engine's message has no
    // special meaning.
    memcpy(veskErrorText, colon + 1, len);
    veskErrorText[len] = '\0';
}

// Knows only what the library has closed itself. A connection that the engine has dropped still
// passes here and is found lost by the next send or read.
bool veskSocketLost(int sock) {
    if (sock >= 0 && !closedSockets.contains(sock))
        return false;
    veskSetError("VESK server has gone away");
    return true;
}

int veskLostServer(int sock) {
    // The fail hook may have closed the socket during the send; closing it again could hit an
    // unrelated file that now has the number.
    if (sock >= 0 && !closedSockets.contains(sock))
        veskCloseSocket(sock);
    veskSetError("VESK server has gone away");
    return -1;
}

int veskSendRequest(int sock, int code, const char *arg) {
    // Comes before anything is written, so a number that was closed and reused never receives
    // request bytes.
    if (veskSocketLost(sock))
        return -1;
    if (!packetBuf)
        initPacketBuf();
    // Code 3 with an argument gives "3:delete from t\n"; a null argument gives just the code, as
    // in "1:\n". If the text does not fit, nothing is sent and the connection stays usable.
    int n = arg ? packetFormat("%d:%s\n", code, arg) : packetFormat("%d:\n", code);
    if (n < 0) {
        veskSetError("Request too long");
        return -1;
    }
    if (sendPacket(sock) < 0)
        return veskLostServer(sock);
    return 0;
}

int veskReadReply(int sock) {
    if (veskRecvPacket(sock) <= 0)
        return veskLostServer(sock);
    return 0;
}

void veskSetSocket(int sock) {
    veskState.currentSocket = sock;
}

// Does not check whether sock was closed before; callers do that first or hold a socket they have
// just opened.
void veskCloseSocket(int sock) {
    veskTrace(VESK_TRACE_API, "Server socket (%d) closed\n", sock);
    closeRecorded(sock);
}

int veskConnect(const char *host) {
    veskErrorText[0] = '\0';
    initPacketBuf();
    // The hook has to be in place before the handshake, which does the first write on the new
    // socket.
    setPacketFailHook(veskPipeHandler);
    if (!veskState.debugInitDone) {
        veskState.debugInitDone = true;
        veskDebugInit();
    }
    int sock = host ? connectTcp(host) : connectLocal();
    if (sock < 0)
        return -1;
    veskTrace(VESK_TRACE_API, "Connection socket = %d\n", sock);
    return handshake(sock);
}

int veskSelectDB(int sock, const char *db) {
    veskTrace(VESK_TRACE_API, "Select Database = \"%s\"\n", db ? db : "");
    veskErrorText[0] = '\0';
    // Checked here although veskSendRequest checks again, so that a lost socket is never recorded
    // as the current one.
    if (veskSocketLost(sock))
        return -1;
    veskSetSocket(sock);
    return adminRequest(sock, CMD_INIT_DB, db ? db : "");
}

int veskCreateDB(int sock, const char *db) {
    veskTrace(VESK_TRACE_API, "veskCreateDB(%d,%s)\n", sock, db ? db : "");
    return adminRequest(sock, CMD_CREATE_DB, db ? db : "");
}

int veskDropDB(int sock, const char *db) {
    veskTrace(VESK_TRACE_API, "veskDropDB(%d,%s)\n", sock, db ? db : "");
    return adminRequest(sock, CMD_DROP_DB, db ? db : "");
}

int veskReloadAcl(int sock) {
    veskTrace(VESK_TRACE_API, "veskReloadAcl(%d)\n", sock);
    return adminRequest(sock, CMD_RELOAD_ACL, nullptr);
}

// Returns once the engine has acknowledged the request. The socket stays open on this side, so the
// next call on it discovers that the engine has gone.
int veskShutdown(int sock) {
    veskTrace(VESK_TRACE_API, "veskShutdown(%d)\n", sock);
    return adminRequest(sock, CMD_SHUTDOWN, nullptr);
}

void veskClose(int sock) {
    // Closing twice is harmless to other descriptors: a number already given up is not touched,
    // though the error text is set.
    if (veskSocketLost(sock))
        return;
    veskSetSocket(sock);
    // The engine sends no answer to Quit; a failed send has closed sock already.
    if (veskSendRequest(sock, CMD_QUIT, nullptr) == 0)
        veskCloseSocket(sock);
}

// Returns a pointer into shared state, so a caller that needs the text after another veskConnect
// must copy it. The same holds for veskGetHostInfo.
const char *veskGetServerInfo() {
    return veskState.serverInfo;
}
const char *veskGetHostInfo() {
    return veskState.hostInfo;
}
int veskGetProtoInfo() {
    return veskState.protocolInfo;
}
