// The real veskd over its sockets: greeting, handshake, dispatch and stops.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

using vesktest::packet;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// The same session runs over the Unix socket and then TCP, so both must give the same replies. The
// greeting is read raw to pin its framing: a four-byte length, lowest byte first, 0x0a for the ten
// bytes of text, fourteen in all.
TEST(Server, GreetsHandshakesAndSelectsDatabase) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        VeskConn c = tcp ? server.connect_tcp() : server.connect_unix();
        ASSERT_TRUE(c.ok());
        std::string bytes;
        ASSERT_TRUE(vesktest::recv_exact(c.fd(), 14, bytes));
        EXPECT_EQ(bytes, std::string("\x0a\0\0\0" "0:4:1.0.5\n", 14));
        ASSERT_TRUE(c.send_packet("someone\n"));
        EXPECT_EQ(c.recv_packet(), "-100:\n");
        EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        EXPECT_EQ(c.request(CMD_INIT_DB, "nosuch"), "-1:Unknown database \"nosuch\"\n");
        EXPECT_EQ(c.request(99), "-1:Unknown command\n");
    }
    // SIGINT must end in an ordinary exit with status 1, not death by signal.
    int status = server.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
