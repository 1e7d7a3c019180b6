// The real veskd over its sockets: framing, handshake and the dispatch of
// request codes, byte for byte.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

using vesktest::packet;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

const auto plainHome = VeskdOptions::plainHome;

// An unprivileged uid for a Unix client that must not count as administrator, whatever name it
// claims.
constexpr uid_t NOBODY = 65534;

// True once the server has read every byte sent on the UNIX socket fd (the
// kernel counts a sent byte against its sender until the reader takes it), so
// whatever is sent next reaches the server in a read of its own.
bool server_took_all(int fd) {
    return vesktest::eventually(
        [fd] {
            int unread = -1;
            return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
        },
        5000, 1000);
}

// Builds the text of a request without its length header, which send_packet adds: code 2 with
// "shop" gives "2:shop\n", and no argument leaves "2:\n".
std::string request_text(int code, const std::string &arg = "") {
    return std::to_string(code) + ":" + arg + "\n";
}

class Wire : public ::testing::Test {
  protected:
    void SetUp() override {
        // The second name has 19 characters, the longest that InitDbNames expects to be accepted.
        ASSERT_TRUE(server.start(plainHome().db("shop").db("abcdefghijklmnopqrs")));
    }
    // The server is still up and serving after whatever the test did.
    void TearDown() override {
        VeskConn c = server.login();
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        EXPECT_TRUE(server.running());
    }
    Veskd server{VESKD_BIN};
};

TEST_F(Wire, GreetingAndHandshakeBytes) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        VeskConn c = tcp ? server.connect_tcp() : server.connect_unix();
        ASSERT_TRUE(c.ok());
        std::string bytes;
        ASSERT_TRUE(vesktest::recv_exact(c.fd(), 14, bytes));
        EXPECT_EQ(bytes, std::string("\x0a\0\0\0"
                                     "0:4:1.0.5\n",
                                     14));
        ASSERT_TRUE(c.send_packet("someone\n"));
        ASSERT_TRUE(vesktest::recv_exact(c.fd(), 10, bytes));
        EXPECT_EQ(bytes, std::string("\x06\0\0\0"
                                     "-100:\n",
                                     10));
        ASSERT_TRUE(c.send_packet("2:shop\n"));
        ASSERT_TRUE(vesktest::recv_exact(c.fd(), 7, bytes));
        EXPECT_EQ(bytes, std::string("\x03\0\0\0"
                                     "1:\n",
                                     7));
    }
}

TEST_F(Wire, BadHandshakesAreRefused) {
    const std::string cases[] = {packet(""), packet("\n\n"), packet("\n"), "\xff\xff\xff\xff",
                                 std::string("\x01\x80\0\0", 4)};
    for (const auto &bytes : cases) {
        VeskConn c = server.connect_unix();
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.recv_packet(), vesktest::VESKD_GREETING);
        ASSERT_TRUE(c.send_raw(bytes));
        EXPECT_EQ(c.recv_packet(), "-1:Bad handshake\n");
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Leading newlines are skipped before the user name.
    VeskConn c = server.connect_tcp();
    EXPECT_EQ(c.recv_packet(), vesktest::VESKD_GREETING);
    ASSERT_TRUE(c.send_packet("\n\nfred\nmore"));
    EXPECT_EQ(c.recv_packet(), "-100:\n");
    // A client that ends its stream before its handshake is refused the same
    // way, and can still read the refusal.
    VeskConn gone = server.connect_tcp();
    ASSERT_EQ(shutdown(gone.fd(), SHUT_WR), 0);
    EXPECT_EQ(gone.recv_packet(15000), vesktest::VESKD_GREETING);
    EXPECT_EQ(gone.recv_packet(), "-1:Bad handshake\n");
    EXPECT_TRUE(gone.closed_by_peer());
}

// What must hold after the replies: Open is proved by one more request, ServerCloses by the end of
// the stream. ClientCloses means the test drops the connection in mid-packet, and only the later
// logins show that the server survived.
enum class End { Open, ServerCloses, ClientCloses };

struct FramingCase {
    const char *name;
    std::vector<std::string> chunks; // each read by the server before the next is sent
    std::vector<std::string> replies;
    End end;
};

TEST_F(Wire, Framing) {
    const std::string full = "99:" + std::string(MAX_PACKET_LEN - 3, 'x');
    const FramingCase cases[] = {
        {"header in pieces",
         {std::string("\x07", 1), std::string("\0\0\0", 3), "99:", "abc\n"},
         {"-1:Unknown command\n"},
         End::Open},
        {"two in one write",
         {packet("2:shop\n") + packet("99:\n")},
         {"1:\n", "-1:Unknown command\n"},
         End::Open},
        {"largest packet", {packet(full)}, {"-1:Unknown command\n"}, End::Open},
        {"one byte too large", {packet(full + "x")}, {}, End::ServerCloses},
        {"all-ones length", {"\xff\xff\xff\xff"}, {}, End::ServerCloses},
        {"negative length", {std::string("\0\0\0\x80", 4)}, {}, End::ServerCloses},
        {"empty packet", {packet("")}, {}, End::ServerCloses},
        {"ends inside the header", {std::string("\x07\0", 2)}, {}, End::ClientCloses},
        {"ends inside the text",
         {std::string("\x07\0\0\0"
                      "99:",
                      7)},
         {},
         End::ClientCloses},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        VeskConn c = server.login();
        ASSERT_TRUE(c.ok());
        for (size_t i = 0; i < tc.chunks.size(); ++i) {
            if (i) {
                ASSERT_TRUE(server_took_all(c.fd())) << "chunk " << i - 1;
            }
            ASSERT_TRUE(c.send_raw(tc.chunks[i]));
        }
        for (const auto &want : tc.replies)
            EXPECT_EQ(c.recv_packet(), want);
        if (tc.end == End::ServerCloses) {
            EXPECT_TRUE(c.closed_by_peer());
        } else if (tc.end == End::Open) {
            EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        }
    }
    // Only the oversized length is reported; negative lengths end quietly.
    EXPECT_EQ(server.err(), "Packet too large (32769)\n");
}

TEST_F(Wire, PipelinedPacketsAreServedOneAtATime) {
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    // The third packet of one write must still be seen after the first two.
    ASSERT_TRUE(c.send_raw(packet("99:\n") + packet("2:shop\n") + packet("5:\n")));
    EXPECT_EQ(c.recv_packet(), "-1:Unknown command\n");
    EXPECT_EQ(c.recv_packet(), "1:\n");
    EXPECT_EQ(c.recv_packet(), "-100:\n"); // the empty database's Table List
}

TEST_F(Wire, TcpPeerWithoutHostNameIsRefused) {
    // 127.0.0.2 is on loopback but has no name in the sandbox's hosts file.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    VeskConn c(fd);
    sockaddr_in local{};
    // Binding before connecting sets the source address the server sees. The port stays 0, so the
    // kernel picks a free one.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(vesktest::VESKD_PORT);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // The refusal is the first packet on the connection; no greeting comes before it.
    EXPECT_EQ(c.recv_packet(15000), "-1:Can't get hostname for your address\n");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Wire, UnknownCodes) {
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    for (const char *text :
         {"99:\n", "0:\n", "11:\n", "-5:x\n", "abc\n", "99999999999999:\n", "x"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(c.send_packet(text));
        EXPECT_EQ(c.recv_packet(), "-1:Unknown command\n");
    }
}

TEST_F(Wire, CommandsThatNeedADatabase) {
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    for (const std::string &text :
         {request_text(CMD_QUERY, "select * from t"), request_text(CMD_TABLE_LIST),
          request_text(CMD_FIELD_LIST, "t")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(c.send_packet(text));
        EXPECT_EQ(c.recv_packet(), "-1:No Database Selected\n");
    }
}

TEST_F(Wire, InitDbNames) {
    struct Case {
        std::string text;
        std::string reply;
    };
    const Case cases[] = {
        {"2:shop\n", "1:\n"},
        {"2:shop\r\n", "1:\n"},
        {"2:\n\r\nshop\nrest", "1:\n"},
        {"2:abcdefghijklmnopqrs\n", "1:\n"}, // 19 characters: the longest name
        {"2:abcdefghijklmnopqrst\n", "-1:Database name too long\n"},
        {"2:\n", "-1:No database name given\n"},
        {"2:", "-1:No database name given\n"},
        // Shorter than a code and its colon: no argument, whatever the
        // buffer held before.
        {"2", "-1:No database name given\n"},
        {"2:nosuch\n", "-1:Unknown database \"nosuch\"\n"},
        {"2:..\n", "-1:Unknown database \"..\"\n"},
        {"2:shop/../shop\n", "-1:Unknown database \"shop/../shop\"\n"},
    };
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        // Leaves a long text in the shared buffer behind the next request.
        ASSERT_EQ(c.request(99), "-1:Unknown command\n");
        ASSERT_TRUE(c.send_packet(tc.text));
        EXPECT_EQ(c.recv_packet(), tc.reply);
    }
    // Create DB and Drop DB judge their names in the catalog, with its texts.
    const Case catalogCases[] = {
        {"7:\n", "-1:Error creating database\n"},
        {"8:\n", "-1:Error dropping database\n"},
        {"7:abcdefghijklmnopqrst\n", "-1:Error creating database\n"},
        {"8:abcdefghijklmnopqrst\n", "-1:Error dropping database\n"},
    };
    for (const auto &tc : catalogCases) {
        SCOPED_TRACE(tc.text);
        ASSERT_TRUE(c.send_packet(tc.text));
        EXPECT_EQ(c.recv_packet(), tc.reply);
    }
    ASSERT_TRUE(c.send_packet("6:\n"));
    EXPECT_EQ(c.recv_packet(), "-1:No table name given\n");
}

TEST_F(Wire, RefusedInitDbKeepsTheSelection) {
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    EXPECT_EQ(c.request(CMD_INIT_DB, "nosuch"), "-1:Unknown database \"nosuch\"\n");
    EXPECT_EQ(c.list(CMD_TABLE_LIST), std::vector<std::string>{"-100:\n"}); // shop is empty
}

TEST_F(Wire, AdministratorIsUidZeroOnTheUnixSocket) {
    const std::string denied = "-1:Permission denied\n";
    struct Who {
        const char *name;
        VeskConn conn;
        std::vector<std::string> replies; // to Drop DB nosuch, Reload ACL, Shutdown
        const char *newDb;
    } who[] = {
        // The administrator's Shutdown is left to the stop tests.
        {"uid 0 claiming bob",
         server.login_as(0, "bob"),
         {"-1:Error dropping database : nosuch doesn't exist\n", "-100:\n"},
         "bobdb"},
        {"nobody claiming root",
         server.login_as(NOBODY, "root"),
         {denied, denied, denied},
         "nobodydb"},
        {"tcp claiming root", server.login(true, "root"), {denied, denied, denied}, "tcpdb"},
    };
    const int codes[] = {CMD_DROP_DB, CMD_RELOAD_ACL, CMD_SHUTDOWN};
    for (auto &w : who) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(w.conn.ok());
        for (size_t i = 0; i < w.replies.size(); ++i)
            EXPECT_EQ(w.conn.request(codes[i], codes[i] == CMD_DROP_DB ? "nosuch" : ""),
                      w.replies[i])
                << codes[i];
        // Create DB has no administrator test.
        EXPECT_EQ(w.conn.request(CMD_CREATE_DB, w.newDb), "-100:\n");
        struct stat st {};
        EXPECT_EQ(stat((server.home() + "/veskdb/" + w.newDb).c_str(), &st), 0);
    }
    VeskConn root = server.login_as(0, "bob");
    EXPECT_EQ(root.request(CMD_RELOAD_ACL), "-100:\n");
}

TEST_F(Wire, PeerThatVanishesMidReplyIsDroppedAlone) {
    // Twice: a later broken pipe is handled like the first.
    for (int round = 0; round < 2; ++round) {
        VeskConn c = server.login();
        ASSERT_TRUE(c.ok());
        // The peer stops reading, so the reply's write fails.
        ASSERT_EQ(shutdown(c.fd(), SHUT_RD), 0);
        ASSERT_TRUE(c.send_packet("99:\n"));
        VeskConn other = server.login();
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.request(CMD_INIT_DB, "shop"), "1:\n");
    }
    EXPECT_TRUE(server.running());
    std::string out = server.out();
    size_t first = out.find("Forced close of client on socket ");
    ASSERT_NE(first, std::string::npos) << out;
    // Searching on from just after the first match demands a second report, one for each round.
    EXPECT_NE(out.find("Forced close of client on socket ", first + 1), std::string::npos) << out;
}

} // namespace
