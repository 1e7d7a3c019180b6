// The packet framing of veskd and libvesk: the one packet buffer, sending a
// packet under the drain rule, and reading one whole packet.
#include "packet_io.h"

#include "coding.h"
#include "fd_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Header in front of the text so that one write sends both.
unsigned char packetArea[4 + MAX_PACKET_LEN + 1];
PacketFailHook failHook = nullptr;

// The drain rule: while one reply is sent, the time spent waiting for its
// reader to make room may not exceed DRAIN_FLOOR_SECONDS plus one second for
// every DRAIN_FLOOR_RATE bytes of the reply already taken. Only waiting
// counts, never the time the server spends producing rows, so a reader that
// keeps up with any rate above the floor is never cut however large the
// result; one that drains slower, or not at all, loses the reply within
// about ten seconds and holds no other client longer.
constexpr double DRAIN_FLOOR_SECONDS = 10.0;
constexpr double DRAIN_FLOOR_RATE = 65536.0; // bytes per second

struct ReplyBudget {
    bool active = false; // off until the program starts a reply
    int sock = -1;
    bool failed = false; // a packet of this reply failed: the rest fail too
    double sentBytes = 0;
    double waitedSeconds = 0;
};
ReplyBudget reply;
volatile sig_atomic_t replyAbandoned = 0;
const sigset_t *sendWaitMask = nullptr;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits for room on the reply's socket within what the drain rule has left
// (done: the bytes of the current write already taken); false when the
// budget is spent or the reply was given up.
bool waitForReader(int sock, size_t done) {
    double taken = reply.sentBytes + static_cast<double>(done);
    double left = DRAIN_FLOOR_SECONDS + taken / DRAIN_FLOOR_RATE - reply.waitedSeconds;
    if (left <= 0 || replyAbandoned)
        return false;
    pollfd pfd{sock, POLLOUT, 0};
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(left);
    limit.tv_nsec = static_cast<long>((left - static_cast<double>(limit.tv_sec)) * 1e9);
    double before = monotonicSeconds();
    ppoll(&pfd, 1, &limit, sendWaitMask);
    reply.waitedSeconds += monotonicSeconds() - before;
    return !replyAbandoned;
}

int failRead() {
    alarm(0);
    return -1;
}

} // namespace

char *packetBuf = nullptr;

void putInt32LE(unsigned char *dst, int32_t value) { encodeInt32(dst, value); }

int32_t getInt32LE(const unsigned char *src) { return decodeInt32(src); }

void initPacketBuf() {
    packetBuf = reinterpret_cast<char *>(packetArea + 4);
}

void setPacketFailHook(PacketFailHook hook) { failHook = hook; }

void startReply(int sock) {
    reply = ReplyBudget{};
    reply.active = true;
    reply.sock = sock;
}

void abandonReply() { replyAbandoned = 1; }

void setSendWaitMask(const sigset_t *mask) { sendWaitMask = mask; }

// The one sending path of the program: every byte goes out here, under the
// drain rule once a reply has been started.
int sendBytes(int sock, const unsigned char *bytes, size_t n) {
    if (reply.active && reply.sock != sock)
        startReply(sock);
    const bool bounded = reply.active;
    size_t done = 0;
    int rc = -1;
    if (bounded && (reply.failed || replyAbandoned))
        errno = ETIMEDOUT;
    else
        rc = writeAll(sock, bytes, n, bounded ? waitForReader : nullptr, &done);
    if (bounded) reply.sentBytes += static_cast<double>(done);
    if (rc < 0) {
        int err = errno;
        if (bounded) reply.failed = true;
        // A reply given up for a stop is no fault of its client: the stop
        // closes it with the others.
        if (failHook && !replyAbandoned) failHook(sock, err);
        errno = err;
        return -1;
    }
    return 0;
}

int sendPacket(int sock) {
    size_t n = strnlen(packetBuf, MAX_PACKET_LEN);
    packetBuf[n] = '\0';
    putInt32LE(packetArea, static_cast<int32_t>(n));
    return sendBytes(sock, packetArea, n + 4) < 0 ? -1 : static_cast<int>(n);
}

int recvPacket(int sock) {
    unsigned char header[4];
    if (readAll(sock, header, 4) < 0) return failRead();
    int32_t n = getInt32LE(header);
    if (n > MAX_PACKET_LEN) {
        fprintf(stderr, "Packet too large (%d)\n", n);
        return failRead();
    }
    if (n > 0 && readAll(sock, packetBuf, static_cast<size_t>(n)) < 0)
        return failRead();
    packetBuf[n > 0 ? n : 0] = '\0';
    return n;
}

int packetFormat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(packetBuf, MAX_PACKET_LEN + 1, format, ap);
    va_end(ap);
    if (n < 0 || n > MAX_PACKET_LEN) return -1;
    return n;
}
