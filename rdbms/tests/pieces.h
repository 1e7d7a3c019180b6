// Sending a message in pieces so that the split is certain: the next piece
// goes out only once the reader has taken everything before it.
#pragma once

#include "chanio.h"
#include "daemon.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace piecetest {

// True once nothing waits unread on fd, the reading end of the connection.
inline bool reader_took_all(int fd) {
    return vesktest::eventually([fd] {
        int pending = -1;
        return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    });
}

// As reader_took_all, looking every 0.2 ms, for tests that split a stream at
// every one of its bytes.
inline bool reader_took_all_soon(int fd) {
    return vesktest::eventually(
        [fd] {
            int pending = -1;
            return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        },
        5000, 200);
}

// Writes bytes to `to` in two pieces, split before byte k, the second only
// once the reader on `reader` has taken the first: false when a write failed
// or the reader did not take the first piece.
inline bool send_split(int to, int reader, const std::string &bytes, size_t k) {
    return vesktest::send_all(to, bytes.substr(0, k)) && reader_took_all_soon(reader) &&
           vesktest::send_all(to, bytes.substr(k));
}

// Checks a stream reader at every place of a stream of items: every one of
// its first `dense` bytes, where the headers and the short items lie, then
// every 97th. Split there, over the connection from `to` to `from`, the
// stream reads whole; cut there (the peer closes), it reads the items wholly
// before the cut. encode(n) gives the bytes of the first n items; read(fd,
// max) reads at most max items from fd until a read fails.
template <typename Item, typename Encode, typename Read>
void expect_read_at_every_place(const std::vector<Item> &items, Encode encode, Read read, int to,
                                int from, size_t dense) {
    auto next = [dense](size_t k) { return k + (k < dense ? 1 : 97); };
    const std::string bytes = encode(items.size());
    for (size_t k = 1; k < bytes.size(); k = next(k)) {
        std::thread writer([&] { EXPECT_TRUE(send_split(to, from, bytes, k)); });
        EXPECT_EQ(read(from, items.size()), items) << "split before byte " << k;
        writer.join();
    }
    for (size_t k = 0; k < bytes.size(); k = next(k)) {
        size_t whole = 0;
        while (whole < items.size() && encode(whole + 1).size() <= k)
            whole++;
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        ASSERT_TRUE(vesktest::send_all(sp[1], bytes.substr(0, k)));
        close(sp[1]);
        EXPECT_EQ(read(sp[0], items.size()),
                  std::vector<Item>(items.begin(), items.begin() + long(whole)))
            << "cut before byte " << k;
        clear_read_ahead(sp[0]);
        close(sp[0]);
    }
}

} // namespace piecetest
