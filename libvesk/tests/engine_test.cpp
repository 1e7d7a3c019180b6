// The library against the real veskd in the sandbox.
#include "libvesk.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

class Engine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start(VeskdOptions().db("shop"))); }
    void TearDown() override {
        if (server.running()) server.stop(SIGINT);
    }
    Veskd server{VESKD_BIN};
};

TEST_F(Engine, ConnectsOverBothTransportsAndSelectsDatabase) {
    for (const char *host : {static_cast<const char *>(nullptr), "127.0.0.1"}) {
        SCOPED_TRACE(host ? host : "unix");
        int sock = veskConnect(host);
        ASSERT_GE(sock, 0) << veskErrorText;
        EXPECT_STREQ(veskGetServerInfo(), "1.0.5");
        EXPECT_EQ(veskGetProtoInfo(), 4);
        EXPECT_STREQ(veskGetHostInfo(), host ? "127.0.0.1 via TCP/IP" : "Localhost via UNIX socket");
        EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
        EXPECT_EQ(veskSelectDB(sock, "nosuch"), -1);
        EXPECT_STREQ(veskErrorText, "Unknown database \"nosuch\"");
        EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << "a refusal leaves the connection usable";
        veskClose(sock);
    }
    EXPECT_TRUE(server.running());
}

// Administration is for root on the local socket only; over TCP the engine
// refuses and stays up.
TEST_F(Engine, AdministrationRefusedOverTcp) {
    int sock = veskConnect("127.0.0.1");
    ASSERT_GE(sock, 0) << veskErrorText;
    for (int rc : {veskShutdown(sock), veskReloadAcl(sock), veskDropDB(sock, "shop")}) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(veskErrorText, "Permission denied");
    }
    EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    veskClose(sock);
    EXPECT_TRUE(server.running());
}

TEST_F(Engine, ShutdownOverLocalSocket) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    EXPECT_EQ(veskShutdown(sock), 0) << veskErrorText;
    int status = server.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The engine has gone: the next request finds out and gives the
    // connection up.
    EXPECT_EQ(veskSelectDB(sock, "shop"), -1);
    EXPECT_STREQ(veskErrorText, "VESK server has gone away");
    EXPECT_EQ(veskConnect(nullptr), -1);
    EXPECT_STREQ(veskErrorText, "Can't connect to local VESK server");
}

} // namespace
