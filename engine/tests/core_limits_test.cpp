// Connection limits: 24 clients at once, refusals are never counted, and a
// server short of descriptors neither spins nor stops serving what it can.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

using vesktest::packet;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;
using Clock = std::chrono::steady_clock;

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
    EXPECT_TRUE(vesktest::eventually(
        [&] {
            again = server.login();
            return again.ok();
        },
        10000));
    for (auto &c : clients) {
        if (c.ok()) {
            EXPECT_EQ(c.request(99), "-1:Unknown command\n");
        }
    }
}

// Lets veskd open descriptors up to number limit - 1 only.
bool limitDescriptors(pid_t pid, rlim_t limit) {
    rlimit r{limit, limit};
    return prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

// The lines of text, each of which must be line.
size_t countLines(const std::string &text, const std::string &line) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string l; std::getline(in, l); ++n)
        EXPECT_EQ(l, line);
    return n;
}

// With no descriptor left for a queued connection, the accept rests instead
// of failing in a loop, says so at most once a second, and a stop signal
// still ends the server at once.
TEST(Limits, AcceptWithoutDescriptorsRestsAndStops) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome()));
    ASSERT_TRUE(limitDescriptors(server.pid(), 5)); // 3 and 4 are the listeners
    VeskConn queued = server.connect_tcp();
    ASSERT_TRUE(queued.ok());
    const std::string line = "Error in accept : Too many open files";
    ASSERT_TRUE(vesktest::eventually([&] { return server.err().find(line) != std::string::npos; }));
    auto first = Clock::now();
    const double cpu = vesktest::cpu_seconds(server.pid());
    // The failing accept goes on for a while before the stop.
    vesktest::sleep_ms(1500);
    EXPECT_LT(vesktest::cpu_seconds(server.pid()) - cpu, 0.5) << "the accept spins";
    auto t0 = Clock::now();
    int status = server.stop(SIGINT, 5000);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(server.out(), "\n\nServer Aborting!\n\n\n\n\nVesk Daemon Shutdown Complete.\n\n");
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    EXPECT_LE(countLines(server.err(), line), static_cast<size_t>(seconds) + 1) << server.err();
}

// When the name lookup cannot be started (here: no descriptors for the
// resolver's socket pair once the resolver is gone), TCP peers are refused
// as peers without a name, the cause is written once a second at most, and
// the UNIX socket is served as before.
TEST(Limits, LookupThatCannotStartIsReported) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome()));
    const std::vector<pid_t> resolver = vesktest::children_of(server.pid());
    ASSERT_EQ(resolver.size(), 1u);
    ASSERT_TRUE(limitDescriptors(server.pid(), 6)); // one client, no pair
    ASSERT_EQ(kill(resolver[0], SIGKILL), 0);
    for (int i = 0; i < 3; i++) {
        VeskConn tcp = server.connect_tcp();
        EXPECT_EQ(tcp.recv_packet(), "-1:Can't get hostname for your address\n") << i;
        EXPECT_TRUE(tcp.closed_by_peer());
    }
    EXPECT_EQ(server.err(), "Can't start host lookup : socketpair : Too many open files\n");
    VeskConn local = server.login();
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local.request(99), "-1:Unknown command\n");
}

} // namespace
