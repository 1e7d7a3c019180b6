// Connection, handshake and administrative requests against a fake engine
// that answers with exact bytes.
#include "fake_engine.h"
#include "libvesk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Plays the engine's side of each connection from a script of exact bytes, and checks the client's
// return values, its error text and what reached the engine. A script greets, takes packets with
// recv and answers with send in a fixed order, so its steps have to match the calls the test body
// makes. Where a script stores a packet, or the engine's received list is compared, the engine is
// joined first. The library's error text is shared by the whole process, so it is read right after
// the call it belongs to.
std::string userLine() {
    return std::string(getpwuid(getuid())->pw_name) + "\n";
}

// error is compared only when ok is false and serverInfo only when ok is true; the rows leave the
// other one empty.
struct GreetingCase {
    const char *name;
    std::string greeting;
    const char *nameReply; // null: the client must not get as far as its name
    bool ok;
    std::string error;
    std::string serverInfo;
};

TEST(Handshake, GreetingAndUserName) {
    // 300 characters are more than the 159 the error text can hold beside its terminator, so the
    // "long refusal" row expects a cut.
    const std::string longError(300, 'x');
    // A greeting reads code, protocol, version: "0:4:1.0.5" is protocol 4, version 1.0.5. A
    // missing version does not refuse the connection, it only replaces the server info by a
    // message. Both -100 and 1 accept the user name.
    const GreetingCase cases[] = {
        {"usual", "0:4:1.0.5\n", "-100:\n", true, "", "1.0.5"},
        {"no version", "0:4", "-100:\n", true, "", "Error in server handshake!"},
        {"long version", "0:4:" + std::string(100, 'v') + "\n", "-100:\n", true, "",
         std::string(79, 'v')},
        {"name accepted by ok", "0:4:2.0\n", "1:\n", true, "", "2.0"},
        {"name refused", "0:4:1.0.5\n", "-1:Bad handshake\n", false, "Bad handshake", ""},
        {"old protocol", "0:3:1.0.5\n", nullptr, false,
         "Protocol mismatch. Server Version = 3 Client Version = 4", ""},
        {"refused", "-1:Too many connections\n", nullptr, false, "Too many connections", ""},
        {"refused without text", "-1", nullptr, false, "Unknown VESK error", ""},
        {"long refusal", "-1:" + longError + "\n", nullptr, false, longError.substr(0, 159), ""},
        {"no colon", "welcome", nullptr, false, "Bad packet received from server", ""},
        {"empty packet", "", nullptr, false, "VESK server has gone away", ""},
    };
    for (const GreetingCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string after;
        fake::Engine engine({[&](fake::Peer &peer) {
            peer.send(c.greeting);
            // With a null nameReply the peer does not take the name here. A client that sent it
            // anyway would put it into after below, where "<eof>" is expected.
            if (c.nameReply) {
                EXPECT_EQ(peer.recv(), userLine());
                peer.send(c.nameReply);
            }
            after = peer.recv();
        }});
        int sock = veskConnect(nullptr);
        if (c.ok) {
            ASSERT_GE(sock, 0) << veskErrorText;
            EXPECT_STREQ(veskGetServerInfo(), c.serverInfo.c_str());
            EXPECT_EQ(veskGetProtoInfo(), 4);
            EXPECT_STREQ(veskGetHostInfo(), "Localhost via UNIX socket");
            // This sends the quit request that the peer's last recv takes.
            veskClose(sock);
        } else {
            EXPECT_EQ(sock, -1);
            EXPECT_EQ(veskErrorText, c.error);
        }
        engine.join();
        // A refused connection is closed by the client; an accepted one quits.
        EXPECT_EQ(after, c.ok ? "1:\n" : "<eof>");
    }
}

TEST(Handshake, UserWithoutPasswdEntry) {
    std::string after;
    fake::Engine engine({[&](fake::Peer &peer) {
        peer.send("0:4:1.0.5\n");
        after = peer.recv();
    }});
    // The child needs a uid without a passwd entry; the assertion below stops the test on a system
    // that has one.
    constexpr uid_t unknownUid = 54321;
    ASSERT_EQ(getpwuid(unknownUid), nullptr);
    // The uid changes for a whole process, so only a child gives up its own. Exit status 2 means
    // the uid could not be changed, 1 a wrong result or text, 0 success.
    pid_t pid = fork();
    if (pid == 0) {
        if (setresuid(unknownUid, unknownUid, unknownUid) != 0)
            _exit(2);
        int sock = veskConnect(nullptr);
        _exit(sock == -1 && strcmp(veskErrorText, "Can't find your username. Who are you?") == 0
                  ? 0
                  : 1);
    }
    // If waitpid fails, -1 stays in status, which WIFEXITED does not take for a normal exit, so
    // the test fails.
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    engine.join();
    // The client had the greeting but no name to answer with, so it closed without sending a byte.
    EXPECT_EQ(after, "<eof>");
}

// No engine is started here: the first connects rely on nothing listening on the local socket or
// the TCP port.
TEST(Handshake, UnreachableEngine) {
    EXPECT_EQ(veskConnect(nullptr), -1);
    EXPECT_STREQ(veskErrorText, "Can't connect to local VESK server");

    EXPECT_EQ(veskConnect("127.0.0.1"), -1);
    EXPECT_STREQ(veskErrorText, "Can't connect to VESK server on 127.0.0.1");
    // The host text is set even though the connect failed; it describes the last host tried.
    EXPECT_STREQ(veskGetHostInfo(), "127.0.0.1 via TCP/IP");

    // The top-level name "invalid" is reserved and never resolves, so this reaches the lookup
    // failure.
    EXPECT_EQ(veskConnect("no-such-host.invalid"), -1);
    EXPECT_STREQ(veskErrorText, "Unknown VESK Server Host (no-such-host.invalid)");

    // Messages and host texts that would not fit are cut, not overrun.
    const std::string longHost(200, 'h');
    EXPECT_EQ(veskConnect(longHost.c_str()), -1);
    // The words before the host take 26 characters, so 133 of the 200 h's fit into 159 and the
    // closing parenthesis is lost.
    EXPECT_EQ(std::string(veskErrorText), ("Unknown VESK Server Host (" + longHost).substr(0, 159));
    EXPECT_EQ(std::string(veskGetHostInfo()), longHost.substr(0, 79));
}

TEST(Handshake, OverTcp) {
    // One script for each connection, in the order they are made. greet() also takes the user
    // name, so the single recv after it gets the quit.
    fake::Engine engine({[](fake::Peer &peer) { peer.greet(), peer.recv(); },
                         [](fake::Peer &peer) { peer.greet(), peer.recv(); }},
                        true);
    int sock = veskConnect("127.0.0.1");
    ASSERT_GE(sock, 0) << veskErrorText;
    EXPECT_STREQ(veskGetHostInfo(), "127.0.0.1 via TCP/IP");
    veskClose(sock);
    sock = veskConnect("localhost");
    ASSERT_GE(sock, 0) << veskErrorText;
    EXPECT_STREQ(veskGetHostInfo(), "localhost via TCP/IP");
    veskClose(sock);
    engine.join();
    EXPECT_EQ(engine.received, (std::vector<std::string>{userLine(), "1:\n", userLine(), "1:\n"}));
}

// call gets the connected socket and its return value is compared with result; reply is used only
// when request is set.
struct AdminCase {
    const char *name;
    std::function<int(int)> call;
    const char *request; // null: nothing may be sent
    const char *reply;
    int result;
    const char *error;
};

TEST(Admin, RequestsAndRefusals) {
    // Too long for one request, so the library has to refuse it before anything is written.
    const std::string tooLong(40000, 'd');
    const AdminCase cases[] = {
        {"select", [](int s) { return veskSelectDB(s, "mydb"); }, "2:mydb\n", "1:\n", 0, ""},
        {"select refused", [](int s) { return veskSelectDB(s, "secret"); }, "2:secret\n",
         "-1:Access to database denied\n", -1, "Access to database denied"},
        {"create", [](int s) { return veskCreateDB(s, "x"); }, "7:x\n", "-100:\n", 0, ""},
        {"create refused", [](int s) { return veskCreateDB(s, "x"); }, "7:x\n",
         "-1:Can't create database 'x' (it exists)\n", -1, "Can't create database 'x' (it exists)"},
        {"drop", [](int s) { return veskDropDB(s, "x"); }, "8:x\n", "-100:\n", 0, ""},
        {"drop refused", [](int s) { return veskDropDB(s, "x"); }, "8:x\n",
         "-1:Permission denied\n", -1, "Permission denied"},
        {"reload", [](int s) { return veskReloadAcl(s); }, "9:\n", "-100:\n", 0, ""},
        {"shutdown", [](int s) { return veskShutdown(s); }, "10:\n", "-100:\n", 0, ""},
        {"any code but -1 is success", [](int s) { return veskCreateDB(s, "y"); }, "7:y\n", "1:\n",
         0, ""},
        {"refusal without colon", [](int s) { return veskReloadAcl(s); }, "9:\n", "-1", -1,
         "Unknown VESK error"},
        {"name too long", [&](int s) { return veskSelectDB(s, tooLong.c_str()); }, nullptr, "", -1,
         "Request too long"},
    };
    for (const AdminCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Engine engine({[&](fake::Peer &peer) {
            peer.greet();
            // For a null request the peer skips this exchange; its next recv must then already see
            // "2:next".
            if (c.request) {
                peer.recv();
                peer.send(c.reply);
            }
            peer.recv(); // the connection still serves a request
            peer.send("1:\n");
            peer.recv();
        }});
        int sock = veskConnect(nullptr);
        ASSERT_GE(sock, 0) << veskErrorText;
        EXPECT_EQ(c.call(sock), c.result);
        // Successful rows expect an empty text, so the refusal of an earlier row must not linger
        // after a new connect and call.
        EXPECT_STREQ(veskErrorText, c.error);
        // Neither a refusal by the engine nor one by the library may cost the connection.
        EXPECT_EQ(veskSelectDB(sock, "next"), 0) << veskErrorText;
        veskClose(sock);
        engine.join();
        std::vector<std::string> expect{userLine()};
        if (c.request)
            expect.push_back(c.request);
        expect.insert(expect.end(), {"2:next\n", "1:\n"});
        // For the name that is too long this list holds just the user name, the select of "next"
        // and the quit, which proves that nothing of the request went out.
        EXPECT_EQ(engine.received, expect);
    }
}

// After the library has closed a connection, its number may name another
// descriptor; calls with it must fail without touching that descriptor.
TEST(LostConnection, LaterCallsTouchNothing) {
    // The script ends after the greeting, which closes the engine's side.
    fake::Engine engine({[](fake::Peer &peer) { peer.greet(); }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    // Once joined, the peer has closed, so the select below meets a dead connection and makes the
    // library drop it.
    engine.join();
    EXPECT_EQ(veskSelectDB(sock, "db"), -1);
    EXPECT_STREQ(veskErrorText, "VESK server has gone away");

    int pipeFds[2];
    // Non-blocking, so that the read at the end fails on an empty pipe instead of waiting for
    // ever.
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    // The old socket number now names the pipe's write end: a stray write would leave a byte in
    // the pipe, a stray close would free the number.
    ASSERT_EQ(dup2(pipeFds[1], sock), sock);
    // Each entry returns true when its call failed as expected. veskClose returns nothing, so it
    // is judged by the error text alone.
    const std::vector<std::function<bool(int)>> calls = {
        [](int s) { return veskSelectDB(s, "db") == -1; },
        [](int s) { return veskCreateDB(s, "db") == -1; },
        [](int s) { return veskDropDB(s, "db") == -1; },
        [](int s) { return veskReloadAcl(s) == -1; },
        [](int s) { return veskShutdown(s) == -1; },
        [](int s) { return veskQuery(s, "select a from t") == -1; },
        [](int s) { return veskListDBs(s) == nullptr; },
        [](int s) { return veskListTables(s) == nullptr; },
        [](int s) { return veskListFields(s, "t") == nullptr; },
        [](int s) { return veskClose(s), true; },
    };
    for (int s : {sock, -1}) {
        for (const auto &call : calls) {
            // Cleared so that each call must set the text itself and cannot pass on the one
            // before.
            veskErrorText[0] = '\0';
            EXPECT_TRUE(call(s));
            EXPECT_STREQ(veskErrorText, "VESK server has gone away");
        }
    }
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), -1) << "a call wrote to the reused number";
    EXPECT_NE(fcntl(sock, F_GETFD), -1) << "a call closed the reused number";
    close(sock);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Writing to a connection whose engine has gone must neither end the process
// nor drop the connection that happens to be current.
TEST(LostConnection, BrokenPipeDropsOnlyThatConnection) {
    fake::Engine engine({[](fake::Peer &peer) { peer.greet(); },
                         [](fake::Peer &peer) {
                             peer.greet();
                             // Answers the two selects on kept; the recv after the loop takes its
                             // quit.
                             for (int i = 0; i < 2; ++i) {
                                 peer.recv();
                                 peer.send("1:\n");
                             }
                             peer.recv();
                         }});
    int gone = veskConnect(nullptr);
    ASSERT_GE(gone, 0) << veskErrorText;
    int kept = veskConnect(nullptr); // its greeting comes after the first peer has closed
    ASSERT_GE(kept, 0) << veskErrorText;
    // Makes kept the connection used last before the write to gone fails.
    EXPECT_EQ(veskSelectDB(kept, "db"), 0);
    EXPECT_EQ(veskCreateDB(gone, "x"), -1);
    EXPECT_STREQ(veskErrorText, "VESK server has gone away");
    EXPECT_EQ(veskSelectDB(kept, "db2"), 0) << veskErrorText;
    veskClose(kept);
    engine.join();
    // The create request on gone appears nowhere, and both selects on kept arrived.
    EXPECT_EQ(engine.received,
              (std::vector<std::string>{userLine(), userLine(), "2:db\n", "2:db2\n", "1:\n"}));
}

} // namespace
