// Clients that stall: the one loop drops them after the deadline and goes on
// serving. Each case waits out a whole deadline, so CTest runs them apart.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// The stalled client, set up by `stall`, must be dropped with `farewell`
// (or none) while a client that knocks meanwhile gets in after one deadline.
void expectDroppedWithoutBlocking(const std::function<VeskConn(const Veskd &)> &stall,
                                  const std::optional<std::string> &farewell) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions().acl_file("")));
    VeskConn stalled = stall(server);
    ASSERT_TRUE(stalled.ok());
    // Let the server start on the stalled client before the next one knocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    VeskConn next = server.login(true);
    ASSERT_TRUE(next.ok());
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(CLIENT_READ_SECONDS + 5));
    EXPECT_GT(waited, std::chrono::seconds(CLIENT_READ_SECONDS - 2));
    if (farewell) {
        EXPECT_EQ(stalled.recv_packet(1000), *farewell);
    }
    EXPECT_TRUE(stalled.closed_by_peer(1000));
    EXPECT_EQ(next.request(99), "-1:Unknown command\n");
}

TEST(Deadline, StalledPacket) {
    expectDroppedWithoutBlocking(
        [](const Veskd &server) {
            VeskConn c = server.login();
            if (!c.send_raw(std::string("\x0a\0\0\0" "99:", 7))) c.close();
            return c;
        },
        std::nullopt);
}

TEST(Deadline, SilentHandshake) {
    expectDroppedWithoutBlocking(
        [](const Veskd &server) {
            VeskConn c = server.connect_unix();
            if (c.recv_packet() != vesktest::VESKD_GREETING) c.close();
            return c;
        },
        "-1:Bad handshake\n");
}

} // namespace
