// Replies are read through a buffer per connection: one read takes whatever
// the engine has sent so far, and the packets are then taken from it one at
// a time into packetBuf. A reply whose packets arrive together costs one
// system call instead of two per packet, and every wake-up saved counts for
// more than the copying.
#include "vesk_state.h"

#include "packet_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>
#include <unordered_map>

unsigned long veskReadCalls = 0;

namespace {

// Room for the largest packet and its header with plenty to spare, so the
// rows of a large answer arrive in few reads.
constexpr size_t READ_BUFFER_SIZE = 64 * 1024;
static_assert(READ_BUFFER_SIZE >= 4 + MAX_PACKET_LEN);

// Bytes [start, end) of data have been read from the socket and not yet
// taken as packets.
struct ReadBuffer {
    std::unique_ptr<unsigned char[]> data;
    size_t start = 0;
    size_t end = 0;
    size_t held() const { return end - start; }
};

std::unordered_map<int, ReadBuffer> readBuffers;

// Reads until at least need bytes are held; false when the stream ends or
// fails first. An interrupted read is retried, as an unbuffered read would
// be: a caller's alarm ends a wait by shutting the socket down.
bool fill(int sock, ReadBuffer &b, size_t need) {
    while (b.held() < need) {
        if (b.start > 0) {
            memmove(b.data.get(), b.data.get() + b.start, b.held());
            b.end = b.held();
            b.start = 0;
        }
        ++veskReadCalls;
        ssize_t got = read(sock, b.data.get() + b.end, READ_BUFFER_SIZE - b.end);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        b.end += static_cast<size_t>(got);
    }
    return true;
}

int failRead() {
    alarm(0);
    return -1;
}

} // namespace

int veskRecvPacket(int sock) {
    auto it = readBuffers.find(sock);
    if (it == readBuffers.end()) {
        std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[READ_BUFFER_SIZE]);
        // Without the memory for a buffer the packet is read as it is.
        if (!data)
            return recvPacket(sock);
        it = readBuffers.emplace(sock, ReadBuffer{std::move(data)}).first;
    }
    ReadBuffer &b = it->second;
    if (!fill(sock, b, 4))
        return failRead();
    int32_t n = getInt32LE(b.data.get() + b.start);
    if (n > MAX_PACKET_LEN) {
        fprintf(stderr, "Packet too large (%d)\n", n);
        return failRead();
    }
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    if (!fill(sock, b, 4 + len))
        return failRead();
    memcpy(packetBuf, b.data.get() + b.start + 4, len);
    packetBuf[len] = '\0';
    b.start += 4 + len;
    if (b.start == b.end)
        b.start = b.end = 0;
    return n;
}

void veskDropReadBuffer(int sock) {
    readBuffers.erase(sock);
}
