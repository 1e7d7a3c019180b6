/*
 * Sends and receives length-prefixed text through one static buffer, with packetBuf pointing just
 * behind the 4-byte header. initPacketBuf has to run before the other packet calls. Both
 * directions share the buffer, so a reply overwrites the request and a caller must copy what it
 * still needs.
 */
#include "packet_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Header in front of the text so that one write sends both.
unsigned char packetArea[4 + MAX_PACKET_LEN + 1];
PacketFailHook failHook = nullptr;

// One exact-length read; -1 on end of stream or error.
int readFull(int sock, unsigned char *dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(sock, dst + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        done += static_cast<size_t>(got);
    }
    return 0;
}

int failRead() {
    alarm(0);
    return -1;
}

} // namespace

char *packetBuf = nullptr;

void putInt32LE(unsigned char *dst, int32_t value) {
    // Unsigned, so the shifts are plain bit moves for negative values too: 258 becomes 02 01 00 00
    // and -1 four ff bytes.
    uint32_t v = static_cast<uint32_t>(value);
    dst[0] = static_cast<unsigned char>(v & 0xff);
    dst[1] = static_cast<unsigned char>((v >> 8) & 0xff);
    dst[2] = static_cast<unsigned char>((v >> 16) & 0xff);
    dst[3] = static_cast<unsigned char>((v >> 24) & 0xff);
}

int32_t getInt32LE(const unsigned char *src) {
    uint32_t v = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
                 (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
    return static_cast<int32_t>(v);
}

void initPacketBuf() {
    packetBuf = reinterpret_cast<char *>(packetArea + 4);
}

void setPacketFailHook(PacketFailHook hook) { failHook = hook; }

int sendPacket(int sock) {
    size_t n = strnlen(packetBuf, MAX_PACKET_LEN);
    packetBuf[n] = '\0';
    putInt32LE(packetArea, static_cast<int32_t>(n));
    const unsigned char *p = packetArea;
    size_t left = n + 4;
    while (left > 0) {
        ssize_t w = send(sock, p, left, MSG_NOSIGNAL);
        // send works only on sockets; write serves other descriptors, such as a pipe.
        if (w < 0 && errno == ENOTSOCK) w = write(sock, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            // The hook may change errno, so it is saved and put back for the caller.
            int err = errno;
            if (failHook) failHook(sock, err);
            errno = err;
            return -1;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return static_cast<int>(n);
}

int recvPacket(int sock) {
    unsigned char header[4];
    if (readFull(sock, header, 4) < 0) return failRead();
    int32_t n = getInt32LE(header);
    // Checked before the body is read, because packetArea holds no more text than this.
    if (n > MAX_PACKET_LEN) {
        fprintf(stderr, "Packet too large (%d)\n", n);
        return failRead();
    }
    if (n > 0 && readFull(sock, reinterpret_cast<unsigned char *>(packetBuf),
                          static_cast<size_t>(n)) < 0)
        return failRead();
    // A negative n has skipped the body read, so the text is left empty.
    packetBuf[n > 0 ? n : 0] = '\0';
    return n;
}

int packetFormat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(packetBuf, MAX_PACKET_LEN + 1, format, ap);
    va_end(ap);
    // vsnprintf returns the uncut length: 32768 characters just fit beside the NUL, 32769 give -1.
    if (n < 0 || n > MAX_PACKET_LEN) return -1;
    return n;
}
