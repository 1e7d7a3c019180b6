// How veskd stops, what it leaves behind, and what its debug words print.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

const auto plainHome = VeskdOptions::plainHome;

// Parentheses matter here: with braces the list constructor would win and give the two characters
// "7-" instead of 55 dashes.
const std::string DASHES(55, '-');

// lstat does not follow a final symbolic link, so a dangling link still counts as existing. Every
// lstat failure, not just a missing file, gives false.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type. A
// failed lstat gives 0, so a missing file fails a comparison with a nonzero mode.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each line appears, in this order, somewhere in text.
void expect_in_order(const std::string &text, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const auto &line : lines) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos)
            << "missing after offset " << at << ": " << line << "\nin:\n"
            << text;
        // Searching on from the end of the match makes a line listed twice need two occurrences,
        // as "Command Processed!" does below. Text between the matches is ignored.
        at = found + line.size();
    }
}

TEST(Stop, ShutdownByTheAdministrator) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome().db("shop")));
    const pid_t pid = server.pid();
    // On Linux, connecting to a UNIX socket needs write permission on its file, so 0777 admits
    // every local user.
    EXPECT_EQ(mode_of(vesktest::VESKD_SOCKET), 0777u);
    // The file holds the bare decimal pid, with no newline after it.
    EXPECT_EQ(vesktest::read_file(server.home() + "/veskd.pid"), std::to_string(pid));
    EXPECT_EQ(mode_of(server.home() + "/veskd.pid"), 0744u);

    // The login order fixes the descriptors: this client gets 5 and the next one 6. It selects no
    // database, and the expected output has no "Forcing close" line for it.
    VeskConn idle = server.login();
    VeskConn root = server.login_as(0, "someone");
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(root.request(CMD_INIT_DB, "shop"), "1:\n");
    EXPECT_EQ(root.request(CMD_SHUTDOWN), "-100:\n");
    // No signal is sent here; the Shutdown request alone has to end the process.
    int status = server.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server.out(), "\n\nNormal Server shutdown!\n\n"
                            "Forcing close on Socket 6\n" // 5 is the idle client
                            "\n\n\nVesk Daemon Shutdown Complete.\n\n");
    // The socket's name goes away with the server, while the pid file stays behind.
    EXPECT_FALSE(exists(vesktest::VESKD_SOCKET));
    EXPECT_TRUE(exists(server.home() + "/veskd.pid"));
}

TEST(Stop, StopSignalsEndWithStatusOne) {
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        // Being local to the loop body, the SIGINT server is destroyed before the SIGQUIT one
        // starts on the same socket path.
        Veskd server{VESKD_BIN};
        ASSERT_TRUE(server.start(plainHome().db("shop")));
        VeskConn idle = server.login();
        VeskConn selected = server.login(true);
        ASSERT_EQ(selected.request(CMD_INIT_DB, "shop"), "1:\n");
        int status = server.stop(sig);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // A stop by signal is told from the administrator's Shutdown by its status: 1 here, 0
        // there.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // Descriptors 3 and 4 are the listeners, 5 the idle client.
        EXPECT_EQ(server.out(), "\n\nServer Aborting!\n\nForcing close on Socket 6\n"
                                "\n\n\nVesk Daemon Shutdown Complete.\n\n");
        EXPECT_TRUE(selected.closed_by_peer());
        EXPECT_FALSE(exists(vesktest::VESKD_SOCKET));
    }
}

// The fault signal is caught and reported, selected databases are closed and the socket file is
// removed, but the process then dies of SIGABRT instead of exiting. The "Shutdown Complete" line
// is therefore absent from the expected output.
TEST(Stop, FaultSignalForcesTheStop) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome().db("shop")));
    VeskConn selected = server.login();
    ASSERT_EQ(selected.request(CMD_INIT_DB, "shop"), "1:\n");
    int status = server.stop(SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // rfind with position 0 can match only at the very start, so this is a prefix test; more text
    // may follow on stderr.
    EXPECT_EQ(server.err().rfind("\nHit by a sig 11\n\n", 0), 0u) << server.err();
    EXPECT_EQ(server.out(), "\n\nForced server shutdown due to bad signal!\n\n"
                            "Forcing close on Socket 5\n\n");
    EXPECT_TRUE(selected.closed_by_peer());
    EXPECT_FALSE(exists(vesktest::VESKD_SOCKET));
}

TEST(Stop, SecondServerFailsOnThePortAndLeavesTheFirstAlone) {
    Veskd first{VESKD_BIN};
    ASSERT_TRUE(first.start(plainHome()));
    Veskd second{VESKD_BIN};
    // The start itself must succeed although the server soon fails to bind; the failure is read
    // from its exit status and stderr.
    ASSERT_TRUE(second.start(plainHome().same_network().no_wait()));
    int status = second.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.err().rfind("Can't start server : IP Bind : ", 0), 0u) << second.err();
    // This login goes over the UNIX socket, so it also shows that the failed server did not take
    // away the first one's socket file.
    VeskConn c = first.login();
    EXPECT_TRUE(c.ok());
}

// The server that stopped closed its TCP connections first, so they wait
// out TIME_WAIT on its port; the next server must bind it at once.
TEST(Stop, RestartsAtOnceAfterTcpClients) {
    Veskd first{VESKD_BIN};
    ASSERT_TRUE(first.start(plainHome()));
    std::vector<VeskConn> tcp;
    for (int i = 0; i < 3; i++) {
        tcp.push_back(first.connect_tcp());
        // The greeting or a refusal: either way the server has the connection.
        ASSERT_TRUE(tcp.back().recv_packet(15000).has_value());
    }
    int status = first.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    for (VeskConn &c : tcp) {
        // Seeing the server's close before closing this end confirms that the server closed first.
        // The client's close then completes the exchange, which is what leaves TIME_WAIT on the
        // server's port.
        EXPECT_TRUE(c.closed_by_peer());
        c.close();
    }
    Veskd second{VESKD_BIN};
    ASSERT_TRUE(second.start(plainHome().same_network())) << second.err();
    EXPECT_TRUE(second.login().ok());
    EXPECT_TRUE(second.connect_tcp().recv_packet(15000).has_value());
}

TEST(Stop, NonAdministratorCannotShutDown) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome()));
    VeskConn c = server.login(true);
    EXPECT_EQ(c.request(CMD_SHUTDOWN), "-1:Permission denied\n");
    EXPECT_TRUE(server.running());
}

TEST(Debug, GeneralQueryAndTraceLines) {
    Veskd server{VESKD_BIN};
    // The words are split at colons. The empty word and "Cache" produce no "Debug level" line, so
    // three levels are expected, in the order given.
    ASSERT_TRUE(server.start(plainHome().db("shop").debug_words("general::query:Cache:trace")));
    {
        VeskConn c = server.login(false, "whoever");
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        ASSERT_EQ(c.request(CMD_QUERY, "select 1"), "-1:parse error near \"1\"\n");
        ASSERT_EQ(c.request(99), "-1:Unknown command\n");
        // Quit gets no reply, only a close, so it is sent as a bare packet and not through
        // request().
        ASSERT_TRUE(c.send_packet("1:\n"));
        EXPECT_TRUE(c.closed_by_peer());
    }
    // The output is read after the stop, so it is complete and includes the abort text.
    server.stop(SIGINT);
    std::string out = server.out();
    EXPECT_EQ(out.rfind("\n" + DASHES +
                            "\nVANDREL_DEBUG found.  veskd started with the following :-\n\n"
                            "Debug level : general\nDebug level : query\nDebug level : trace\n\n" +
                            DASHES + "\n\n",
                        0),
              0u)
        << out;
    expect_in_order(out, {
                             "[veskd] IP Socket is 1112\n",
                             "[veskd] UNIX Socket is /dev/vesk\n",
                             "[veskd] Vesklite debug mode.  Waiting for connections.\n",
                             "[veskd] New connection received on 5\n",
                             "[veskd] Host = UNIX domain\n",
                             "[veskd] User = root\n", // the peer's uid, not the claimed name
                             "[veskd] Command on sock 5 = 2 (Init DB)\n",
                             "[veskd] DBName = shop\n",
                             "[veskd] --> veskInit()\n",
                             "[veskd] <-- veskInit()\n",
                             "[veskd] Command Processed!\n",
                             "[veskd] Command on sock 5 = 3 (Query)\n",
                             "[veskd] Query = select 1\n",
                             "[veskd] Command on sock 5 = 99 (?\?\?)\n",
                             "[veskd] Command on sock 5 = 1 (Quit)\n",
                             "[veskd] DB QUIT!\n",
                             "[veskd] Command Processed!\n",
                             "\n\nServer Aborting!\n\n",
                         });
    EXPECT_EQ(server.err().find("\n"), 0u);
}

TEST(Debug, AcceptCyclesComeFirstAndUnixBeforeTcp) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome().debug_words("general")));
    VeskConn a = server.login();
    ASSERT_TRUE(a.ok());
    // With the server stopped, a command and two new connections wait for
    // the same cycle; the handshakes are sent ahead.
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // kill() can return before the process has actually stopped, and a server still running could
    // serve the command ahead of the connections.
    ASSERT_TRUE(vesktest::wait_stopped(server.pid()));
    ASSERT_TRUE(a.send_packet("99:\n"));
    // TCP connects first, yet the log must give it descriptor 7 and the UNIX client 6. Both
    // connects succeed while the server is stopped because the kernel queues them on the
    // listeners.
    VeskConn tcp = server.connect_tcp();
    VeskConn unix = server.connect_unix();
    ASSERT_TRUE(tcp.send_packet("tcpuser\n"));
    ASSERT_TRUE(unix.send_packet("unixuser\n"));
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    EXPECT_EQ(a.recv_packet(), "-1:Unknown command\n");
    EXPECT_EQ(tcp.recv_packet(), vesktest::VESKD_GREETING);
    EXPECT_EQ(unix.recv_packet(), vesktest::VESKD_GREETING);
    server.stop(SIGINT);
    // The TCP peer's name comes from a lookup that runs beside the loop, so
    // its "Host" line may follow the command.
    expect_in_order(server.out(),
                    {"[veskd] New connection received on 6\n[veskd] Host = UNIX domain\n",
                     "[veskd] New connection received on 7\n",
                     "[veskd] Command on sock 5 = 99 (?\?\?)\n"});
    // The search for "Host = " begins after the line for descriptor 7, so the UNIX client's
    // earlier Host line cannot satisfy it.
    expect_in_order(server.out(), {"[veskd] New connection received on 7\n", "[veskd] Host = "});
}

TEST(Debug, LeakReportsAtShutdown) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome().debug_words("malloc:mmap")));
    server.stop(SIGQUIT);
    EXPECT_EQ(server.err(), "\n\nmalloc() leak detection .....\n\n\nmmap() leak detection .....\n");
    expect_in_order(server.out(),
                    {"[veskd] Found 0 leaked blocks of which 0 where malloc() blocks\n",
                     "[veskd] Found 0 leaked blocks of which 0 where mmap() blocks\n",
                     "\n\nVesk Daemon Shutdown Complete.\n\n"});
}

TEST(Debug, ProcessTitleShowsTheState) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(plainHome().debug_words("proctitle")));
    auto title = [&] {
        std::string cmdline =
            vesktest::read_file("/proc/" + std::to_string(server.pid()) + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes, so cutting at the first one leaves
        // argv[0], where the title appears.
        return cmdline.substr(0, cmdline.find('\0'));
    };
    // The text is 23 characters long, so 27 spaces pad the title to 50.
    EXPECT_EQ(title(), "Vesk : Idle - 0 clients" + std::string(50 - 23, ' '));
    VeskConn c = server.login();
    ASSERT_EQ(c.request(99), "-1:Unknown command\n");
    // Only the first 24 characters are compared: the 23 of the text and one space of the padding.
    EXPECT_EQ(title().substr(0, 24), "Vesk : Idle - 1 clients ");
}

} // namespace
