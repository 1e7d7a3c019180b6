// Connection limits and clients that stall: the one loop must keep serving.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using vesktest::packet;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// An empty access file: every client has full access and start-up is quiet.
VeskdOptions plainHome() { return VeskdOptions().acl_file(""); }

// What the 25th client sees: the refusal alone, no greeting before it.
void expect_refused(const Veskd &server) {
    VeskConn c = server.connect_unix();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.recv_packet(), "-1:Too many connections\n");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Limits, TwentyFourClientsAndRefusalsAreNotCounted) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome()));
    for (int i = 0; i < 30; ++i) {
        VeskConn c = (i % 2) ? server.connect_tcp() : server.connect_unix();
        ASSERT_EQ(c.recv_packet(), vesktest::VESKD_GREETING);
        ASSERT_TRUE(c.send_packet(""));
        ASSERT_EQ(c.recv_packet(), "-1:Bad handshake\n");
    }
    std::vector<VeskConn> clients;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        clients.push_back(server.login(i % 2 == 1));
        ASSERT_TRUE(clients.back().ok()) << i;
    }
    expect_refused(server);
    expect_refused(server);

    ASSERT_TRUE(clients.front().send_packet("1:\n"));
    EXPECT_TRUE(clients.front().closed_by_peer());
    clients.front() = server.login(true);
    ASSERT_TRUE(clients.front().ok());
    expect_refused(server);

    // A client that just goes away frees its place as well.
    clients.back().close();
    VeskConn again;
    for (int tries = 0; tries < 50 && !again.ok(); ++tries) again = server.login();
    EXPECT_TRUE(again.ok());
    for (auto &c : clients) {
        if (c.ok()) {
            EXPECT_EQ(c.request(99), "-1:Unknown command\n");
        }
    }
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

TEST(Limits, SilentClientsAreDroppedAfterTheDeadline) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome()));
    const long limit_ms = (CLIENT_READ_SECONDS + 5) * 1000L;

    // A client that starts a packet and stops in the middle of it.
    VeskConn stalled = server.login();
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(stalled.send_raw(std::string("\x0a\0\0\0" "99:", 7)));
    // Let the server start on that packet before the next client knocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    VeskConn next = server.login(true);
    ASSERT_TRUE(next.ok());
    EXPECT_LT(elapsed_ms(t0), limit_ms);
    EXPECT_TRUE(stalled.closed_by_peer(1000));

    // A client that never sends its handshake.
    VeskConn silent = server.connect_unix();
    ASSERT_EQ(silent.recv_packet(), vesktest::VESKD_GREETING);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t0 = std::chrono::steady_clock::now();
    VeskConn other = server.login();
    ASSERT_TRUE(other.ok());
    EXPECT_LT(elapsed_ms(t0), limit_ms);
    EXPECT_EQ(silent.recv_packet(1000), "-1:Bad handshake\n");
    EXPECT_EQ(next.request(99), "-1:Unknown command\n");
}

} // namespace
