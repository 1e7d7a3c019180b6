// The real vsk_tevsrv in omra mode against the sandbox's test accounts: the
// opening record, logins, requests before a login, and records that end the
// connection, with the per-client process's ids read from /proc.
#include "daemon.h"
#include "omra_harness.h"

#include <gtest/gtest.h>

using namespace omratest;

namespace {

// Expected for a wrong password, a missing or locked account and a request before login alike, so
// the reply does not tell a client which it was.
const char *const REFUSED = "Login refused: wrong user name or password";

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Each test starts its own gateway with the default "-dddd", so its children and its log belong to
// that test alone; the log checks need that trace level.
struct OmraLoginTest : ::testing::Test {
    Gateway gw{GATEWAY_BIN};
    void SetUp() override { ASSERT_TRUE(gw.start()); }
    // The only per-client process, once there is exactly one.
    pid_t child() {
        pid_t pid = -1;
        // Each poll sets pid afresh, so a count of 0 or 2 gives -1 and a process still exiting
        // from an earlier connection is not taken for the current one. The result of eventually is
        // dropped: on a timeout the caller sees -1.
        eventually([&] {
            auto c = gw.children();
            pid = c.size() == 1 ? c[0] : -1;
            return pid > 0;
        });
        return pid;
    }
};

TEST_F(OmraLoginTest, LoginsAndTheIdsOfTheProcess) {
    const struct {
        const char *user_text;
        long ac;
        const char *text, *uid, *gid, *groups;
    } cases[] = {
        {"alice/alice1 app", 2, "", "1001", "1001", "50 1001"},         // DES hash in passwd
        {"bob/bobsecret\tapp", 2, "", "1002", "1002", "50 1002 80000"}, // SHA-512 in shadow
        {"carol/carol70k app", 2, "", "70000", "70000", "70000 80000"},
        {"bob/b4dpass app", 3, REFUSED, "0", "0", nullptr},
        {"bob/bobsecretx app", 3, REFUSED, "0", "0", nullptr},
        {"bob app", 3, REFUSED, "0", "0", nullptr}, // no password at all
        {"bob/ app", 3, REFUSED, "0", "0", nullptr},
        {"zed/alice1 app", 3, REFUSED, "0", "0", nullptr},   // no such account
        {"dave/x app", 3, REFUSED, "0", "0", nullptr},       // locked
        {"erin/x app", 3, REFUSED, "0", "0", nullptr},       // empty hash
        {"frank/frank1 app", 3, REFUSED, "0", "0", nullptr}, // expired
        {"nobody/x app", 3, REFUSED, "0", "0", nullptr},
        {"", 3, REFUSED, "0", "0", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user_text);
        OmraClient cl;
        ASSERT_TRUE(cl.open());
        Record u = cl.login(c.user_text);
        EXPECT_EQ(u.type, 'u');
        EXPECT_EQ(u.ac, c.ac);
        EXPECT_EQ(u.text, c.text);
        EXPECT_EQ(u.len, 0);
        EXPECT_EQ(u.sqlerr, c.ac == 2 ? 0 : -1);
        pid_t pid = child();
        ASSERT_GT(pid, 0);
        std::string id = std::string(c.uid) + "\t" + c.uid + "\t" + c.uid + "\t" + c.uid;
        EXPECT_EQ(proc_status(pid, "Uid"), id);
        std::string gid = std::string(c.gid) + "\t" + c.gid + "\t" + c.gid + "\t" + c.gid;
        EXPECT_EQ(proc_status(pid, "Gid"), gid);
        if (c.groups != nullptr) {
            EXPECT_EQ(proc_status(pid, "Groups"), std::string(c.groups) + " ");
        }
        cl.shut_write();
        EXPECT_TRUE(cl.closed_by_peer());
        EXPECT_TRUE(eventually([&] { return gw.children().empty(); }));
    }
    std::string log = gw.log();
    EXPECT_TRUE(contains(log, "user_name <bob> app_name <app>\n")) << log;
    EXPECT_TRUE(contains(log, "SQL RECBODY")) << log; // the record trace was on
    for (const char *secret : {"alice1", "bobsecret", "carol70k", "b4dpass"})
        EXPECT_FALSE(contains(log, secret)) << secret;
}

TEST_F(OmraLoginTest, RefusedLoginMayBeRetried) {
    OmraClient cl;
    ASSERT_TRUE(cl.open());
    EXPECT_EQ(cl.login("alice/bad app").ac, 3);
    // The same connection is used again, now with cursor 4 instead of the default 1: a refusal
    // leaves the stream open and a login is not bound to cursor 1.
    EXPECT_EQ(cl.login("alice/alice1 app", "4").ac, 2);
    EXPECT_EQ(proc_status(child(), "Uid"), "1001\t1001\t1001\t1001");
}

TEST_F(OmraLoginTest, RequestsBeforeLoginAreRefusedOnce) {
    OmraClient cl;
    ASSERT_TRUE(cl.open());
    for (char type : {'C', 'H', 'W'}) {
        SCOPED_TRACE(type);
        Request r;
        r.type = type;
        r.cu = "3";
        // The statement has 22 characters; the count of 23 takes in the literal's NUL, which is
        // part of the body on the wire. "H" and "W" go without a body.
        r.body = type == 'C' ? std::string("create table t (a int)", 23) : "";
        Record rep = cl.ask(r);
        // A reply's type is the request's letter in lower case, e.g. 'C' (67) - 'A' (65) + 'a'
        // (97) = 'c' (99).
        EXPECT_EQ(rep.type, type - 'A' + 'a');
        EXPECT_EQ(rep.cu, 3);
        EXPECT_EQ(rep.ac, 3);
        EXPECT_EQ(rep.sqlerr, -1);
        EXPECT_EQ(rep.len, 0);
        EXPECT_EQ(rep.text, REFUSED);
    }
    // The refused fetch was one record: the next one answers the login.
    Record u = cl.login("bob/bobsecret app");
    // A second 'w' record for the refused fetch would be read here in place of the 'u'.
    EXPECT_EQ(u.type, 'u');
    EXPECT_EQ(u.ac, 2);
}

TEST_F(OmraLoginTest, BrokenRecordsEndOnlyTheirConnection) {
    // An empty len or tlen lets encode() fill in the true length, so each row breaks one thing
    // only. Cursors 1 to 5 are in use across these tests; 0 and 6 are the nearest values outside.
    const struct {
        const char *name;
        char type;
        const char *cu, *len, *tlen, *body;
        size_t cut; // bytes sent of the encoded record; 0: all of it
    } cases[] = {
        {"text length 256", 'C', "1", "", "256", "", 0},
        {"text length below 0", 'C', "1", "", "-1", "", 0},
        {"body above 65540", 'C', "1", "65541", "", "", 0},
        {"body below 0", 'C', "1", "-5", "", "", 0},
        {"body cut short", 'C', "1", "100", "", "select a from t", 0},
        {"header cut short", 'C', "1", "", "", "", 30},
        {"cursor 0", 'C', "0", "", "", "", 0},
        {"cursor 6", 'H', "6", "", "", "", 0},
        {"cursor -1", 'U', "-1", "", "", "", 0},
        {"unknown type", 'Z', "1", "", "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OmraClient cl;
        ASSERT_TRUE(cl.open());
        Request r;
        r.type = c.type;
        r.cu = c.cu;
        r.len = c.len;
        r.tlen = c.tlen;
        r.body = c.body;
        std::string bytes = encode(r);
        ASSERT_TRUE(cl.send_raw(c.cut ? bytes.substr(0, c.cut) : bytes));
        // These two rows announce more than they send: 30 bytes of a 56-byte header, and LEN 100
        // with a 15-byte body. Without the half-close the gateway would go on waiting for the
        // rest. For the other rows the gateway must close by itself.
        if (c.cut || r.len == "100")
            cl.shut_write();
        EXPECT_TRUE(cl.closed_by_peer());
        EXPECT_TRUE(eventually([&] { return gw.children().empty(); }));
        // The gateway goes on serving.
        OmraClient next;
        ASSERT_TRUE(next.open());
        EXPECT_EQ(next.login("alice/alice1 app").ac, 2);
    }
}

// With SQLUSR the client's own password is checked, then the process becomes
// the SQLUSR account; when that account is missing the connection ends.
TEST(OmraSqlusrTest, SwitchesToTheNamedAccount) {
    // In the second row bob gives carol's password: being the SQLUSR account does not make its
    // password valid for another user. An empty uid marks the row where the connection ends after
    // the reply.
    const struct {
        const char *sqlusr, *user_text;
        long ac;
        std::string text, uid;
    } cases[] = {
        {"carol", "bob/bobsecret app", 2, "", "70000"},
        {"carol", "bob/carol70k app", 3, REFUSED, "0"},
        {"nosuch", "bob/bobsecret app", 3, "User nosuch has no account on host vesk-test", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sqlusr + std::string(" ") + c.user_text);
        Gateway gw{GATEWAY_BIN};
        // SQLUSR reaches the gateway through its environment at start, so each row needs a gateway
        // of its own.
        ASSERT_TRUE(gw.start({"-d"}, {std::string("SQLUSR=") + c.sqlusr}));
        OmraClient cl;
        ASSERT_TRUE(cl.open());
        Record u = cl.login(c.user_text);
        EXPECT_EQ(u.ac, c.ac);
        EXPECT_EQ(u.text, c.text);
        if (c.uid.empty()) {
            // The "u" record with the reason was read first; only then must the stream end, so the
            // client learns why.
            EXPECT_TRUE(cl.closed_by_peer());
            EXPECT_TRUE(eventually([&] { return gw.children().empty(); }));
            continue;
        }
        std::vector<pid_t> kids;
        // The assignment keeps the list from the poll that succeeded, so kids[0] exists once the
        // assertion has passed.
        ASSERT_TRUE(eventually([&] { return (kids = gw.children()).size() == 1; }));
        EXPECT_EQ(proc_status(kids[0], "Uid"), c.uid + "\t" + c.uid + "\t" + c.uid + "\t" + c.uid);
    }
}

TEST_F(OmraLoginTest, ClientThatLeavesAfterTheOpening) {
    OmraClient cl;
    ASSERT_TRUE(cl.open());
    cl.shut_write();
    EXPECT_TRUE(cl.closed_by_peer());
    // Waiting for the process to end comes before reading the log, or its "Exit" line might not be
    // written yet.
    EXPECT_TRUE(eventually([&] { return gw.children().empty(); }));
    EXPECT_TRUE(contains(gw.log(), "Exit\n"));
}

} // namespace

// Where the client's ids cannot be set (a user namespace that maps root
// alone), the login is refused with message 137 and the connection ends:
// nothing runs with the ids the process was left with.
TEST(OmraUserSwitchTest, AFailedSwitchIsRefusedAndEndsTheConnection) {
    Gateway gw{GATEWAY_BIN};
    gw.root_only = true;
    ASSERT_TRUE(gw.start({"-d"}));
    OmraClient cl;
    ASSERT_TRUE(cl.open());
    Record u = cl.login("alice/alice1 app");
    EXPECT_EQ(u.type, 'u');
    EXPECT_EQ(u.ac, 3);
    EXPECT_EQ(u.text, "Could not set the user and group ids");
    EXPECT_TRUE(cl.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return gw.children().empty(); }));
    EXPECT_TRUE(contains(gw.log(), "Querydock Could not set the user and group ids of a client\n"));
}
