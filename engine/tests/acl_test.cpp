// The access-control unit driven directly: access files in a temporary home.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "acl.h"
#include "client.h"
#include "daemon.h"
#include "engine_env.h"
#include "packet_io.h"

// The client table, whose unit this binary does not link.
ClientEntry clientTable[CLIENT_TABLE_SIZE];

namespace {

// A literal type, so constexpr objects and the case tables can hold it. A null host means the
// client has no host name.
struct Peer {
    bool unix;
    const char *user;
    const char *host;
};

constexpr Peer clerkLocal{true, "clerk", nullptr};
constexpr Peer bobLocal{true, "bob", nullptr};
constexpr Peer clerkRemote{false, "clerk", "localhost"};

// The casts are needed because the entry's name fields are plain char pointers. The entry borrows
// the caller's strings, so nothing may free or write through them.
ClientEntry makeClient(const Peer &p) {
    ClientEntry c{};
    c.isUnix = p.unix;
    c.peerUid = -1;
    c.userName = const_cast<char *>(p.user);
    c.hostName = const_cast<char *>(p.host);
    return c;
}

// Each test gets a new fixture object and so its own directory, but the rules, the packet buffer
// and the client table are globals that outlive it.
class Acl : public ::testing::Test {
  protected:
    std::string home = vesktest::make_temp_dir("acltest");
    void SetUp() override {
        initPacketBuf();
        // homeDir borrows the string's buffer, so home must not be changed while a test runs.
        homeDir = home.c_str();
    }
    void TearDown() override {
        freeAcl();
        // Overwriting is enough here: the names in the entries are string literals, not heap
        // memory.
        for (ClientEntry &c : clientTable)
            c = ClientEntry{};
        vesktest::remove_tree(home);
    }
    void writeAcl(const std::string &text) { vesktest::write_file(home + "/vesk.acl", text); }
    // The result adds 1 for read and 2 for write, so 3 is both. It is worked out from the rules
    // now loaded, on a fresh client, and says nothing about bits stored in the client table.
    int bits(const char *db, const Peer &p) {
        ClientEntry c = makeClient(p);
        return checkAccess(db, &c);
    }
};

struct AccessCase {
    const char *what;
    const char *file;
    const char *db;
    Peer peer;
    int expected;
};

const char clerkOnly[] = "database=test\nread=clerk\nwrite=clerk\naccess=local\n";
// The part after the star is 12 characters with its dot. "example.com" has 11 and cannot match,
// while ".example.com" matches with the star standing for nothing.
const char suffixHosts[] = "database=*\naccess=local,remote\nhost=*.example.com\nread=*\n";

// A list is judged from left to right and its first matching item decides: "-bob,*" gives bob 0
// and clerk 1, but "*,-bob" gives bob 1. Entries work the same way, so a matching entry that
// grants nothing gives 0 even if a later one would allow more. Only a database that no entry
// matches gets the full 3.
const AccessCase accessCases[] = {
    {"listed user on the socket", clerkOnly, "test", clerkLocal, 3},
    {"other user on the socket", clerkOnly, "test", bobLocal, 0},
    {"listed user over TCP without remote", clerkOnly, "test", clerkRemote, 0},
    {"database no entry matches", clerkOnly, "other", bobLocal, 3},
    {"database pattern ignores case", clerkOnly, "TEST", clerkLocal, 3},
    {"host suffix in capitals", suffixHosts, "x", {false, "any", "WS1.EXAMPLE.COM"}, 1},
    {"host shorter than suffix", suffixHosts, "x", {false, "any", "example.com"}, 0},
    {"host equal to suffix", suffixHosts, "x", {false, "any", ".example.com"}, 1},
    {"suffix hosts, local client", suffixHosts, "x", bobLocal, 1},
    {"TCP client without a host name", suffixHosts, "x", {false, "any", nullptr}, 0},
    {"host deny before allow",
     "database=*\naccess=remote\nhost=-bad.lan,*\nread=*\n",
     "x",
     {false, "u", "BAD.lan"},
     0},
    {"deny first refuses that user", "database=d\naccess=local\nread=-bob,*\n", "d", bobLocal, 0},
    {"deny first admits the others", "database=d\naccess=local\nread=-bob,*\n", "d", clerkLocal, 1},
    {"allow-all first admits everyone", "database=d\naccess=local\nread=*,-bob\n", "d", bobLocal,
     1},
    {"user pattern suffix", "database=d\naccess=local\nwrite=*rk\n", "d", clerkLocal, 2},
    {"no access line admits nobody", "database=d\nread=*\nwrite=*\n", "d", clerkLocal, 0},
    {"first matching entry decides",
     "database=d\naccess=local\n\ndatabase=*\naccess=local\nread=*\n", "d", clerkLocal, 0},
    {"later entry for another database",
     "database=d\naccess=local\n\ndatabase=*\naccess=local\nread=*\n", "e", clerkLocal, 1},
    {"comment line keeps the entry open", "database=d\n# staff only\naccess=local\nread=clerk\n",
     "d", clerkLocal, 1},
    {"blanks around '=' give an item \"=\"", "database=d\naccess = local\nread = clerk\n", "d",
     clerkLocal, 1},
    {"'#' inside a line is part of a token", "database=d\naccess=local\nread=#clerk\n", "d",
     clerkLocal, 0},
    {"lines add to one list", "database=d\naccess=local\nread=bob\nread=clerk\n", "d", clerkLocal,
     1},
    {"last line without line feed", "database=d\naccess=local\nread=clerk", "d", clerkLocal, 1},
    {"CRLF lines", "database=d\r\naccess=local\r\nread=clerk\r\n", "d", clerkLocal, 1},
    {"option words are never consulted", "database=d\noption=strict\naccess=local\nwrite=clerk\n",
     "d", clerkLocal, 2},
};

TEST_F(Acl, AccessBitsFromTheFile) {
    for (const AccessCase &c : accessCases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's rules, so no case can pass on what an earlier one loaded.
        freeAcl();
        writeAcl(c.file);
        // A failed load ends the whole test, since the bits of this case would then mean nothing;
        // packetBuf shows the reason.
        ASSERT_EQ(loadAcl(0), 0) << packetBuf;
        EXPECT_EQ(bits(c.db, c.peer), c.expected);
    }
}

// SetUp writes no access file, so the load fails and leaves no entry to match, which gives 3.
TEST_F(Acl, MissingFileGivesFullAccess) {
    EXPECT_EQ(loadAcl(0), -1);
    EXPECT_STREQ(packetBuf, "-1:Couldn't open ACL file\n");
    EXPECT_EQ(bits("any", bobLocal), 3);
}

struct BrokenCase {
    const char *file;
    const char *reply;
};

const BrokenCase brokenCases[] = {
    {"read=clerk\n", "-1:Bad entry header location at line 1\n"},
    {"database=a\naccess=local\ndatabase=b\n", "-1:Bad entry header location at line 3\n"},
    {"database=a\n\n\naccess=local\n", "-1:Bad entry header location at line 4\n"},
    {"database\n", "-1:Missing database name at line 1\n"},
    {"database=   \n", "-1:Missing database name at line 1\n"},
    {"database=a\nDatabase=b\n", "-1:Unknown ACL command \"Database\" at line 2\n"},
    {"database=a\nusers=x\n", "-1:Unknown ACL command \"users\" at line 2\n"},
    {"database=abcdefghijklmnopqrst\n", "-1:ACL entry too long at line 1\n"},
    {"database=a\naccess=localhostlocalhostlocalh\n", "-1:ACL entry too long at line 2\n"},
};

TEST_F(Acl, BrokenFileStopsAtTheError) {
    for (const BrokenCase &c : brokenCases) {
        SCOPED_TRACE(c.file);
        freeAcl();
        writeAcl(c.file);
        EXPECT_EQ(loadAcl(0), -1);
        EXPECT_STREQ(packetBuf, c.reply);
    }
}

TEST_F(Acl, StartUpKeepsEntriesReadBeforeAnError) {
    writeAcl("database=d\naccess=local\nread=clerk\n\nbogus\ndatabase=e\naccess=local\n");
    // With argument 1 the message goes to stdout, without the "-1:" prefix, so capturing must
    // begin before the load.
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadAcl(1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown ACL command \"bogus\" at line 5\n");
    EXPECT_EQ(bits("d", clerkLocal), 1);
    EXPECT_EQ(bits("e", clerkLocal), 3); // never read
}

TEST_F(Acl, LongLinesAreReadInPiecesOf1023) {
    // The comment's first 1023 characters are one line, its rest another.
    writeAcl("database=d\naccess=local\n#" + std::string(1022, 'c') + "tail\n");
    EXPECT_EQ(loadAcl(0), -1);
    EXPECT_STREQ(packetBuf, "-1:Unknown ACL command \"tail\" at line 4\n");
}

TEST_F(Acl, ReloadSwapsInOnlyAWholeFile) {
    writeAcl(clerkOnly);
    ASSERT_EQ(loadAcl(0), 0);
    // A reference into the global table, so a change that reloadAcl makes to the stored bits shows
    // through clerk.
    ClientEntry &clerk = clientTable[7];
    clerk = makeClient(clerkLocal);
    clerk.dbName = const_cast<char *>("test");
    clerk.accessBits = checkAccess("test", &clerk);
    ASSERT_EQ(clerk.accessBits, 3);

    // A broken file: the error reply, and the old rules and bits stay.
    writeAcl("database=test\naccess=local\nread=*\n\nbogus\n");
    // A known text put in first, so the check below proves that the failed reload replaced it.
    strcpy(packetBuf, "-100:\n");
    EXPECT_EQ(reloadAcl(), -1);
    EXPECT_STREQ(packetBuf, "-1:Unknown ACL command \"bogus\" at line 5\n");
    // The broken file's first entry would let bob read and give 1, so 0 proves that not even its
    // good part came into force.
    EXPECT_EQ(bits("test", bobLocal), 0);
    EXPECT_EQ(clerk.accessBits, 3);

    // A missing file at reload keeps the old rules, whereas a first load without a file leaves
    // everybody with full access.
    unlink((home + "/vesk.acl").c_str());
    EXPECT_EQ(reloadAcl(), -1);
    EXPECT_STREQ(packetBuf, "-1:Couldn't open ACL file\n");
    EXPECT_EQ(bits("test", bobLocal), 0);

    // A good file replaces the rules and re-evaluates connected clients.
    writeAcl("database=test\naccess=local\nread=-clerk,*\nwrite=*\n");
    // This time the text must survive: a successful reload leaves the packet buffer alone.
    strcpy(packetBuf, "-100:\n");
    EXPECT_EQ(reloadAcl(), 0);
    EXPECT_STREQ(packetBuf, "-100:\n");
    // The new read list denies clerk first and the write list admits everyone, leaving 2. Bob
    // passes both lists and gets 1 + 2 = 3.
    EXPECT_EQ(clerk.accessBits, 2);
    EXPECT_EQ(bits("test", bobLocal), 3);
}

struct RootCase {
    const char *what;
    int isUnix;
    long uid;
    const char *user;
    const char *host;
    int expected;
};

// Only a socket peer with uid 0 counts. The claimed name neither helps nor harms, and a uid of 0
// on a TCP entry is ignored.
const RootCase rootCases[] = {
    {"uid 0 on the socket", 1, 0, "root", nullptr, 1},
    {"uid 0 whatever name it claims", 1, 0, "clerk", nullptr, 1},
    {"claimed root with another uid", 1, 1000, "root", nullptr, 0},
    {"root over TCP from localhost", 0, -1, "root", "localhost", 0},
    {"TCP with a stray uid 0", 0, 0, "root", "localhost", 0},
};

TEST(AdministratorTest, OnlyUidZeroOnTheSocket) {
    for (const RootCase &c : rootCases) {
        SCOPED_TRACE(c.what);
        ClientEntry e{};
        e.isUnix = c.isUnix;
        e.peerUid = c.uid;
        e.userName = const_cast<char *>(c.user);
        e.hostName = const_cast<char *>(c.host);
        EXPECT_EQ(isLocalRoot(&e), c.expected);
    }
    EXPECT_EQ(isLocalRoot(nullptr), 0);
}

// The address comes back in network byte order, as sin_addr needs it. Text that is not a dotted
// IPv4 address leaves it all zero.
in_addr ipv4(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// These checks use the machine's resolver, so localhost must map to the loopback address and back.
// Names under .invalid are reserved and never resolve.
TEST(PeerName, ReverseNameMustLeadBack) {
    EXPECT_EQ(nameResolvesTo("localhost", ipv4("127.0.0.1")), 1);
    EXPECT_EQ(nameResolvesTo("localhost", ipv4("192.0.2.7")), 0);
    EXPECT_EQ(nameResolvesTo("no-such-host.invalid", ipv4("127.0.0.1")), 0);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = ipv4("127.0.0.1");
    // The caller owns the returned name and frees it; a null result means that no name was found.
    char *name = peerHostName(&peer);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "localhost");
    free(name);

    peer.sin_addr = ipv4("192.0.2.7"); // no reverse name in the sandbox
    EXPECT_EQ(peerHostName(&peer), nullptr);
}

} // namespace
