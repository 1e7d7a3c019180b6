// The packet framing of veskd and libvesk: the one packet buffer, sending a
// packet, and reading one whole packet.
#include "packet_io.h"

#include "coding.h"
#include "fd_io.h"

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
PacketSender sender = nullptr;

int failRead() {
    alarm(0);
    return -1;
}

} // namespace

char *packetBuf = nullptr;

void putInt32LE(unsigned char *dst, int32_t value) {
    encodeInt32(dst, value);
}

int32_t getInt32LE(const unsigned char *src) {
    return decodeInt32(src);
}

void initPacketBuf() {
    packetBuf = reinterpret_cast<char *>(packetArea + 4);
}

void setPacketFailHook(PacketFailHook hook) {
    failHook = hook;
}

void setPacketSender(PacketSender s) {
    sender = s;
}

// The one sending path of the program: every byte goes out here.
int sendBytes(int sock, const unsigned char *bytes, size_t n) {
    if (sender)
        return sender(sock, bytes, n);
    if (writeAll(sock, bytes, n) < 0) {
        int err = errno;
        if (failHook)
            failHook(sock, err);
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
    if (readAll(sock, header, 4) < 0)
        return failRead();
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
    if (n < 0 || n > MAX_PACKET_LEN)
        return -1;
    return n;
}
