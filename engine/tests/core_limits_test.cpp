// Connection limits: 24 clients at once, and refusals are never counted.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <vector>

using vesktest::packet;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

const auto plainHome = VeskdOptions::plainHome;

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
    // Until the server has seen the close, a login is refused; wait for it.
    VeskConn again;
    EXPECT_TRUE(vesktest::eventually([&] {
        again = server.login();
        return again.ok();
    }, 10000));
    for (auto &c : clients) {
        if (c.ok()) {
            EXPECT_EQ(c.request(99), "-1:Unknown command\n");
        }
    }
}

} // namespace
