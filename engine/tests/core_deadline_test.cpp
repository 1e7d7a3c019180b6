// Clients that stall: none of them may hold the one loop for the others.
// Each case waits out a whole deadline, so CTest runs them apart.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A logged-in client that has started a packet holds only itself: a client
// that knocks meanwhile is served at once, and the stalled one is dropped
// (`farewell`, or none) once its packet is one read deadline overdue.
void expectDroppedAfterOneDeadline(const std::function<VeskConn(const Veskd &)> &stall) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome()));
    auto t0 = Clock::now();
    VeskConn stalled = stall(server);
    ASSERT_TRUE(stalled.ok());
    VeskConn next = server.login();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.request(99), "-1:Unknown command\n");
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_TRUE(stalled.closed_by_peer((CLIENT_READ_SECONDS + 3) * 1000));
    EXPECT_GT(secondsSince(t0), CLIENT_READ_SECONDS - 0.5);
    EXPECT_EQ(next.request(99), "-1:Unknown command\n");
}

TEST(Deadline, StalledPacket) {
    expectDroppedAfterOneDeadline([](const Veskd &server) {
        VeskConn c = server.login();
        if (!c.send_raw(std::string("\x0a\0\0\0" "99:", 7))) c.close();
        return c;
    });
}

// A packet that keeps arriving, one byte at a time just inside any per-read
// timeout, is still dropped once the whole packet is overdue.
TEST(Deadline, TricklingPacket) {
    std::atomic<bool> stop{false};
    std::thread trickler;
    expectDroppedAfterOneDeadline([&](const Veskd &server) {
        VeskConn c = server.login();
        if (!c.send_raw(std::string("\x28\0\0\0" "99:", 7))) c.close();
        // Its own descriptor, so the connection may close under it.
        int fd = dup(c.fd());
        trickler = std::thread([fd, &stop] {
            for (int i = 0; i < 40 && !stop; i++) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                if (!stop && send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            }
            close(fd);
        });
        return c;
    });
    stop = true;
    trickler.join();
}

// Connections that never complete their handshake delay nobody; they count
// against the client limit while they wait and are refused once their own
// deadline has passed.
TEST(Deadline, SilentHandshake) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome()));
    VeskConn client = server.login();
    ASSERT_TRUE(client.ok());
    std::vector<VeskConn> silent;
    for (int i = 0; i < MAX_CLIENTS - 1; i++) {
        VeskConn c = server.connect_unix();
        ASSERT_EQ(c.recv_packet(), vesktest::VESKD_GREETING) << i;
        // Some send nothing, some half a header, some half a text.
        if (i % 3 == 1) {
            ASSERT_TRUE(c.send_raw(std::string("\x08\0", 2)));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(c.send_raw(std::string("\x08\0\0\0" "us", 6)));
        }
        silent.push_back(std::move(c));
    }
    auto t0 = Clock::now();
    EXPECT_EQ(client.request(99), "-1:Unknown command\n");
    EXPECT_LT(secondsSince(t0), 1.0);
    VeskConn over = server.connect_unix();
    EXPECT_EQ(over.recv_packet(1000), "-1:Too many connections\n");
    EXPECT_LT(secondsSince(t0), 1.0);

    for (VeskConn &c : silent) {
        EXPECT_EQ(c.recv_packet(CLIENT_READ_SECONDS * 1000 + 3000), "-1:Bad handshake\n");
        EXPECT_TRUE(c.closed_by_peer(1000));
    }
    EXPECT_GT(secondsSince(t0), CLIENT_READ_SECONDS - 2);
    VeskConn after = server.login();
    EXPECT_TRUE(after.ok());
    EXPECT_EQ(client.request(99), "-1:Unknown command\n");
}

// A client that drains its reply far slower than the floor rate loses the
// reply and its connection within the drain budget, and neither the other
// clients nor the stop signals wait for it; a reader at full speed gets
// every row.
TEST(Deadline, SlowReader) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop")));
    VeskConn other = server.login();
    ASSERT_EQ(other.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(other.query("create table t (n int, pad char(190))"), (std::vector<std::string>{"1:\n"}));
    const int rows = 3000;
    const std::string pad(180, 'p');
    for (int i = 0; i < rows; i++)
        ASSERT_EQ(other.request(CMD_QUERY, "insert into t (n, pad) values (" + std::to_string(i) +
                                               ", '" + pad + "')"),
                  "1:\n");
    ASSERT_EQ(other.query("select * from t").size(), static_cast<size_t>(rows + 5));

    // Reads 2048 bytes every 5 s, from a small receive buffer.
    auto slowReader = [&] {
        VeskConn c = server.login();
        int small = 4096;
        setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (c.request(CMD_INIT_DB, "shop") != "1:\n" ||
            !c.send_packet("3:select * from t\n"))
            c.close();
        return c;
    };
    std::atomic<bool> done{false};
    auto trickle = [&done](int fd) {
        return std::thread([fd, &done] {
            char buf[2048];
            while (!done) {
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
                for (int i = 0; i < 50 && !done; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    };

    VeskConn slow = slowReader();
    ASSERT_TRUE(slow.ok());
    std::thread reader = trickle(slow.fd());
    ASSERT_TRUE(server.blocked_in(SYS_ppoll)) << "the reply never waited for its reader";
    auto t0 = Clock::now();
    EXPECT_EQ(other.request(99, "", 20000), "-1:Unknown command\n");
    EXPECT_LT(secondsSince(t0), 15.0);
    EXPECT_NE(server.out().find("Forced close of client on socket"), std::string::npos);

    VeskConn slow2 = slowReader();
    ASSERT_TRUE(slow2.ok());
    std::thread reader2 = trickle(slow2.fd());
    ASSERT_TRUE(server.blocked_in(SYS_ppoll));
    t0 = Clock::now();
    int status = server.stop(SIGINT, 15000);
    EXPECT_LT(secondsSince(t0), 15.0);
    done = true;
    reader.join();
    reader2.join();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // 5 is the other client; the slow ones had one descriptor in turn.
    const std::string out = server.out();
    const std::string forced = "Forced close of client on socket ";
    ASSERT_EQ(out.rfind(forced, 0), 0u) << out;
    const std::string sock = out.substr(forced.size(), out.find(' ', forced.size()) - forced.size());
    EXPECT_EQ(out, forced + sock + " due to pipe sig\n" + "\n\nServer Aborting!\n\n" +
                       "Forcing close on Socket 5\nForcing close on Socket " + sock + "\n" +
                       "\n\n\nVesk Daemon Shutdown Complete.\n\n");
}

// A TCP peer whose name the resolver cannot give in time (here a name
// server that swallows every query) is refused as a peer without a name once
// the lookup's bound has passed, and nobody waits for it meanwhile. The
// lookups see only this test's own resolver files.
TEST(Deadline, SlowHostLookup) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::string dir = vesktest::make_temp_dir("resolver");
    vesktest::write_file(dir + "/nsswitch.conf", "hosts: dns\n");
    vesktest::write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    for (const char *f : {"nsswitch.conf", "resolv.conf"})
        ASSERT_EQ(mount((dir + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND,
                        nullptr), 0) << f;

    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome()));
    // The silent name server, in the server's own network.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);

    VeskConn client = server.login();
    ASSERT_TRUE(client.ok());
    auto t0 = Clock::now();
    VeskConn tcp = server.connect_tcp();
    ASSERT_TRUE(tcp.ok());
    char query[512];
    ASSERT_TRUE(vesktest::eventually([&] { return recv(dns, query, sizeof query, MSG_DONTWAIT) > 0; }))
        << "the lookup never asked the name server";
    EXPECT_EQ(client.request(99), "-1:Unknown command\n");
    VeskConn late = server.login();
    EXPECT_TRUE(late.ok());
    EXPECT_LT(secondsSince(t0), 1.5);
    EXPECT_EQ(tcp.recv_packet(15000), "-1:Can't get hostname for your address\n");
    EXPECT_LT(secondsSince(t0), CLIENT_READ_SECONDS);
    EXPECT_TRUE(tcp.closed_by_peer());
    EXPECT_EQ(client.request(99), "-1:Unknown command\n");
    close(dns);
    umount((std::string("/etc/resolv.conf")).c_str());
    umount("/etc/nsswitch.conf");
    vesktest::remove_tree(dir);
}

} // namespace
