// Clients that stall, or read slowly or not at all, and a server held: none
// of them may hold the one loop for the others.
// Each case waits out a whole deadline, so CTest runs them apart.
#include "packet_io.h"
#include "server.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vesktest::packet;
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
        if (!c.send_raw(std::string("\x0a\0\0\0"
                                    "99:",
                                    7)))
            c.close();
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
        if (!c.send_raw(std::string("\x28\0\0\0"
                                    "99:",
                                    7)))
            c.close();
        // Its own descriptor, so the connection may close under it.
        int fd = dup(c.fd());
        trickler = std::thread([fd, &stop] {
            for (int i = 0; i < 40 && !stop; i++) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                if (!stop && send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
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
            ASSERT_TRUE(c.send_raw(std::string("\x08\0\0\0"
                                               "us",
                                               6)));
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

// Reads a whole SELECT answer as it travels, header to the field packets'
// end marker, taking at most `chunk` bytes every `pause_ms` (0: as fast as
// it comes). Empty when the stream ends first.
std::string readAnswer(int fd, size_t chunk = 65536, int pause_ms = 0, int timeout_ms = 120000) {
    std::string bytes;
    size_t at = 0;
    int ends = 0;
    while (ends < 2) {
        std::string more;
        if (!vesktest::recv_exact(fd, 1, more, timeout_ms))
            return {};
        char buf[65536];
        ssize_t got = recv(fd, buf, std::min(chunk, sizeof buf) - 1, MSG_DONTWAIT);
        bytes += more;
        if (got > 0)
            bytes.append(buf, static_cast<size_t>(got));
        while (bytes.size() >= at + 4) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
            if (bytes.size() < at + 4 + n)
                break;
            if (bytes.compare(at + 4, n, "-100:\n") == 0)
                ends++;
            at += 4 + n;
        }
        if (pause_ms && ends < 2) // the reader's pace, the stimulus
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return bytes;
}

// A table whose `select * from big` is an answer of about rows * 4 KB;
// that answer as a reader at full speed gets it, when asked for.
void fillBig(VeskConn &c, int rows, std::string *answer = nullptr) {
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(c.query("create table big (n int, pad char(4000))"),
              (std::vector<std::string>{"1:\n"}));
    for (int i = 0; i < rows; i++)
        ASSERT_EQ(
            c.request(CMD_QUERY, "insert into big (n, pad) values (" + std::to_string(i) + ", '" +
                                     std::string(3990, static_cast<char>('a' + i % 26)) + "')"),
            "1:\n");
    if (!answer)
        return;
    ASSERT_TRUE(c.send_packet("3:select * from big\n"));
    *answer = readAnswer(c.fd());
}

VeskConn smallWindowClient(const Veskd &server) {
    VeskConn c = server.login();
    int small = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (c.request(CMD_INIT_DB, "shop") != "1:\n")
        c.close();
    return c;
}

// An answer waits for its reader, not the server: clients that never read
// their 1 MB answers (and ask again once dropped) and a reader of 32 KiB/s
// hold nobody. An honest client asking every 0.1 s for 40 s keeps its round
// trip's 99th percentile under ROUND_TRIP_P99_MS even on a loaded sanitizer
// build (it stays under 1 ms there); the slow reader gets every byte; each
// silent reader is dropped once its answer has taken nothing for its
// deadline.
TEST(Deadline, NonReaders) {
    constexpr double ROUND_TRIP_P99_MS = 100;
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop")));
    VeskConn setup = server.login();
    std::string answer;
    fillBig(setup, 250, &answer);
    ASSERT_GT(answer.size(), 1000000u);

    std::atomic<bool> done{false};
    std::atomic<int> drops{0};
    std::vector<std::thread> silent;
    for (int i = 0; i < 4; i++)
        silent.emplace_back([&] {
            while (!done) {
                VeskConn c = smallWindowClient(server);
                if (!c.send_packet("3:select * from big\n"))
                    return;
                while (!done && !vesktest::wait_hangup(c.fd(), 200)) {
                }
                if (!done)
                    drops++;
            }
        });
    std::string slowGot;
    std::thread slow([&] {
        VeskConn c = smallWindowClient(server);
        if (c.send_packet("3:select * from big\n"))
            slowGot = readAnswer(c.fd(), 3277, 100);
    });

    VeskConn honest = server.login();
    ASSERT_TRUE(honest.ok());
    std::vector<double> ms;
    for (auto end = Clock::now() + std::chrono::seconds(40); Clock::now() < end;) {
        auto t0 = Clock::now();
        ASSERT_EQ(honest.request(99, "", 20000), "-1:Unknown command\n");
        ms.push_back(secondsSince(t0) * 1000);
        // The honest client's pace: a request every 0.1 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    slow.join();
    for (std::thread &t : silent)
        t.join();
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[ms.size() * 99 / 100];
    EXPECT_LT(p99, ROUND_TRIP_P99_MS)
        << "median " << ms[ms.size() / 2] << " ms, worst " << ms.back();
    EXPECT_TRUE(slowGot == answer) << slowGot.size() << " of " << answer.size() << " bytes";
    EXPECT_GE(drops, 4);
    EXPECT_NE(server.out().find("Forced close of client on socket"), std::string::npos);
    EXPECT_EQ(honest.request(99), "-1:Unknown command\n");
}

// A reader's idle clock belongs to the answer parked for it: a client that
// read one parked answer whole and then stayed quiet for longer than the
// idle deadline gets its next parked answer whole, and is not dropped as a
// reader that took nothing.
TEST(Deadline, QuietBetweenAnswers) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop")));
    VeskConn c = smallWindowClient(server);
    ASSERT_TRUE(c.ok());
    std::string answer;
    fillBig(c, 100, &answer);
    ASSERT_GT(answer.size(), 400000u);
    // The quiet spell is what is tested.
    std::this_thread::sleep_for(std::chrono::seconds(PARK_IDLE_SECONDS + 1));
    ASSERT_TRUE(c.send_packet("3:select * from big\n"));
    EXPECT_EQ(readAnswer(c.fd(), 65536, 0, 20000), answer);
    EXPECT_EQ(server.out().find("Forced close of client on socket"), std::string::npos)
        << server.out();
}

// A stop comes between commands and lets the answers already made leave to
// readers that keep taking bytes (here 3 MB, most of it parked in a file, to
// a reader of 2 MiB/s), then discards the rest (a reader that takes
// nothing) and stops within the drain's bound.
TEST(Deadline, StopLetsMadeAnswersLeave) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop")));
    VeskConn setup = server.login();
    std::string answer;
    fillBig(setup, 750, &answer);
    ASSERT_GT(answer.size(), 3000000u);

    VeskConn reader = smallWindowClient(server);
    VeskConn silent = smallWindowClient(server);
    ASSERT_TRUE(silent.send_packet("3:select * from big\n"));
    ASSERT_TRUE(reader.send_packet("3:select * from big\n"));
    std::string got;
    std::thread read([&] {
        got = readAnswer(reader.fd(), 131072, 62);
        // Nothing after the answer but the end of the stream.
        got += vesktest::drain(reader.fd(), 10000);
    });
    // Both answers are made once the loop waits again.
    ASSERT_TRUE(server.blocked_in(SYS_pselect6));
    auto t0 = Clock::now();
    int status = server.stop(SIGINT, 20000);
    const double took = secondsSince(t0);
    read.join();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(took, 7.0);
    EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
    EXPECT_TRUE(silent.closed_by_peer());
    // 6 and 7 are the table's files, open in the cache.
    EXPECT_EQ(server.out(), "\n\nServer Aborting!\n\nForcing close on Socket 5\n"
                            "Forcing close on Socket 8\nForcing close on Socket 9\n"
                            "\n\n\nVesk Daemon Shutdown Complete.\n\n");
}

// A reader far below any rate a server could promise (2 KiB every 5 s)
// still takes bytes, so it keeps its connection past its deadline, and
// nobody waits for it meanwhile.
TEST(Deadline, SlowReader) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop")));
    VeskConn other = server.login();
    fillBig(other, 250);
    VeskConn slow = smallWindowClient(server);
    ASSERT_TRUE(slow.send_packet("3:select * from big\n"));
    std::atomic<bool> done{false};
    std::atomic<size_t> taken{0};
    std::thread reader([&] {
        char buf[2048];
        while (!done) {
            ssize_t n = recv(slow.fd(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            taken += static_cast<size_t>(n);
            // 2 KiB every 5 s: the slow reader's pace.
            for (int i = 0; i < 50 && !done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto t0 = Clock::now();
    while (secondsSince(t0) < CLIENT_READ_SECONDS + 3) {
        auto asked = Clock::now();
        EXPECT_EQ(other.request(99, "", 20000), "-1:Unknown command\n");
        EXPECT_LT(secondsSince(asked), 1.0);
        // The other client's pace while the slow one reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(server.out().find("Forced close of client on socket"), std::string::npos)
        << server.out();
    EXPECT_GE(taken, 2 * 2048u);
    int status = server.stop(SIGINT, 15000);
    done = true;
    reader.join();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(server.out(), "\n\nServer Aborting!\n\nForcing close on Socket 5\n"
                            "Forcing close on Socket 8\n\n\n\nVesk Daemon Shutdown Complete.\n\n");
}

// Bytes the peer of a UNIX-domain socket has not read yet.
int unreadByPeer(int fd) {
    int n = -1;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// A client whose bytes, or whose name, arrived in its time is never refused
// for time the server spent elsewhere. Each row starts before a hold of the
// whole server (SIGSTOP) that outlasts every deadline, does its part while
// the server is held, and is served once it runs again: U's handshake comes
// 20 ms after its greeting, T's name is answered by the resolver (held until
// then) for a peer accepted before, M's request was begun before and is
// finished 30 ms into the hold.
TEST(Deadline, HeldServer) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions::plainHome().db("shop").debug_words("general")));
    VeskConn setup = server.login();
    ASSERT_EQ(setup.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(setup.query("create table big (x int, y int)"), (std::vector<std::string>{"1:\n"}));
    ASSERT_EQ(setup.request(CMD_QUERY, "insert into big (x, y) values (7, 1)"), "1:\n");
    const std::vector<pid_t> resolver = vesktest::children_of(server.pid());
    ASSERT_EQ(resolver.size(), 1u);

    const std::string request = packet("3:select x from big where x = 7\n");
    VeskConn u, t, m;
    struct Row {
        const char *name;
        std::function<void()> before, during, served;
    };
    const Row rows[] = {
        {"U: handshake behind the greeting",
         [&] {
             u = server.connect_unix();
             ASSERT_EQ(u.recv_packet(), vesktest::VESKD_GREETING);
         },
         [&] {
             vesktest::sleep_ms(20);
             ASSERT_TRUE(u.send_packet("someone\n"));
         },
         [&] { EXPECT_EQ(u.recv_packet(), "-100:\n"); }},
        {"T: name answered during the hold",
         [&] {
             ASSERT_EQ(kill(resolver[0], SIGSTOP), 0);
             ASSERT_TRUE(vesktest::wait_stopped(resolver[0]));
             t = server.connect_tcp();
             ASSERT_TRUE(vesktest::eventually([&] {
                 return server.out().find("New connection received on 8\n") != std::string::npos;
             }));
         },
         [&] { ASSERT_EQ(kill(resolver[0], SIGCONT), 0); },
         [&] { EXPECT_TRUE(t.handshake("someone")); }},
        {"M: request finished during the hold",
         [&] {
             m = server.login();
             ASSERT_EQ(m.request(CMD_INIT_DB, "shop"), "1:\n");
             ASSERT_TRUE(m.send_raw(request.substr(0, 10)));
             ASSERT_TRUE(vesktest::eventually([&] { return unreadByPeer(m.fd()) == 0; }));
         },
         [&] {
             vesktest::sleep_ms(30);
             ASSERT_TRUE(m.send_raw(request.substr(10)));
         },
         [&] {
             std::vector<std::string> answer;
             for (int i = 0; i < 5; i++)
                 answer.push_back(m.recv_packet().value_or("(none)"));
             EXPECT_EQ(answer, (std::vector<std::string>{"1:1:\n", "1:7\n", "-100:\n",
                                                         "3:big1:x1:11:41:N1:N", "-100:\n"}));
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.before();
    }
    ASSERT_TRUE(server.blocked_in(SYS_pselect6));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(vesktest::wait_stopped(server.pid()));
    auto held = Clock::now();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.during();
    }
    // The hold itself: longer than the handshake and request deadlines.
    std::this_thread::sleep_until(held + std::chrono::seconds(CLIENT_READ_SECONDS + 1));
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.served();
    }
    EXPECT_EQ(setup.request(99), "-1:Unknown command\n");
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
    vesktest::write_file(dir + "/resolv.conf",
                         "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    for (const char *f : {"nsswitch.conf", "resolv.conf"})
        ASSERT_EQ(mount((dir + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr,
                        MS_BIND, nullptr),
                  0)
            << f;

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
    ASSERT_TRUE(vesktest::eventually([&] {
        return recv(dns, query, sizeof query, MSG_DONTWAIT) > 0;
    })) << "the lookup never asked the name server";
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
