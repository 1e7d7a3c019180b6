// Catalog listings, Create/Drop DB and the access file against the real
// veskd, from real users (the fixture passwd has clerk 1001 and nobody 65534).
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

using Requests = std::vector<std::pair<int, std::string>>;
using Replies = std::vector<std::string>;

// A listing with its items sorted, since directory order is the file
// system's; the end marker or the one error reply stays last.
Replies listing(VeskConn &c, int code) {
    Replies items = c.list(code);
    if (!items.empty())
        std::sort(items.begin(), items.end() - 1);
    return items;
}

// Runs the requests over the UNIX socket in a child that has become uid,
// so the server sees that uid in the peer's credentials.
Replies runAs(uid_t uid, const Requests &requests) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {"socketpair failed"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        VeskConn c(vesktest::connect_unix(vesktest::VESKD_SOCKET));
        if (!c.handshake("root"))
            _exit(3); // the claimed name must not matter
        std::string out;
        for (const auto &[code, arg] : requests)
            out += c.request(code, arg) + '\0';
        vesktest::send_all(fds[1], out);
        _exit(0);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"child failed " + std::to_string(status)};
    Replies replies;
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        replies.push_back(all.substr(start, end - start));
    return replies;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class Catalog : public ::testing::Test {
  protected:
    Veskd server{VESKD_BIN};
    std::string db(const std::string &name) const { return server.home() + "/veskdb/" + name; }
    void touch(const std::string &path) const { vesktest::write_file(path, ""); }
    void TearDown() override {
        // Every command above must have left the server serving.
        VeskConn c = server.login();
        EXPECT_EQ(listing(c, CMD_DB_LIST).back(), "-100:\n");
        EXPECT_TRUE(server.running());
    }
};

TEST_F(Catalog, ListingsSkipDotNamesAndShowOnlyDefinitions) {
    ASSERT_TRUE(server.start(VeskdOptions().db("a").db("shop")));
    touch(db(".hidden"));
    for (const char *f : {"t1.def", "t1.dat", "t1.stk", "t2.def", "t2.dat", "t2.key", "t2.stk",
                          "x.def.bak", "x.y.def", ".z.def", "def", "w.DEF"})
        touch(db("shop/") + f);
    VeskConn c = server.login();
    EXPECT_EQ(listing(c, CMD_DB_LIST), (Replies{"1:a\n", "4:shop\n", "-100:\n"}));
    EXPECT_EQ(c.request(CMD_TABLE_LIST), "-1:No Database Selected\n");
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    EXPECT_EQ(listing(c, CMD_TABLE_LIST), (Replies{"2:t1\n", "2:t2\n", "3:x.y\n", "-100:\n"}));
    ASSERT_EQ(c.request(CMD_INIT_DB, "a"), "1:\n");
    EXPECT_EQ(listing(c, CMD_TABLE_LIST), (Replies{"-100:\n"}));
}

TEST_F(Catalog, ListingsOfMissingDirectoriesAreErrors) {
    ASSERT_TRUE(server.start(VeskdOptions().db("gone")));
    VeskConn c = server.login();
    ASSERT_EQ(c.request(CMD_INIT_DB, "gone"), "1:\n");
    ASSERT_EQ(rmdir(db("gone").c_str()), 0);
    EXPECT_EQ(c.request(CMD_TABLE_LIST), "-1:Can't open directory \"" + db("gone") + "\"\n");
    std::string all = server.home() + "/veskdb";
    ASSERT_EQ(rename(all.c_str(), (all + ".off").c_str()), 0);
    EXPECT_EQ(c.request(CMD_DB_LIST), "-1:Can't open directory \"" + all + "\"\n");
    ASSERT_EQ(rename((all + ".off").c_str(), all.c_str()), 0);
}

TEST_F(Catalog, CreateDatabase) {
    ASSERT_TRUE(server.start(VeskdOptions().db("old")));
    touch(db("plain"));
    struct Case {
        const char *name;
        const char *reply;
    } cases[] = {
        {"fresh_1", "-100:\n"},
        {"fresh_1", "-1:Error creating database : fresh_1 exists!\n"},
        {"old", "-1:Error creating database : old exists!\n"},
        {"plain", "-1:Error creating database\n"},
        {"../x", "-1:Error creating database\n"},
        {"..", "-1:Error creating database\n"},
        {"a.b", "-100:\n"},
        {"1abc", "-100:\n"},
        {"a\x01b", "-1:Error creating database\n"},
        {"a\x7f", "-1:Error creating database\n"},
        {"abcdefghijklmnopqrs", "-100:\n"}, // 19 characters
        {"abcdefghijklmnopqrst", "-1:Error creating database\n"},
    };
    // Any user may create a database.
    Requests requests;
    for (const Case &k : cases)
        requests.push_back({CMD_CREATE_DB, k.name});
    Replies replies = runAs(65534, requests);
    ASSERT_EQ(replies.size(), std::size(cases)) << (replies.empty() ? "" : replies[0]);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(replies[i], cases[i].reply) << cases[i].name;
    struct stat st {};
    ASSERT_EQ(stat(db("fresh_1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(exists(server.home() + "/x"));
    VeskConn c = server.login();
    EXPECT_EQ(c.request(CMD_INIT_DB, "fresh_1"), "1:\n");
    EXPECT_EQ(listing(c, CMD_TABLE_LIST), (Replies{"-100:\n"}));
}

TEST_F(Catalog, DropDatabase) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop").db("nested").db("keep")));
    for (const char *f : {"t.def", "t.dat", "t.stk", ".hidden"})
        touch(db("shop/") + f);
    touch(db("nested/t.def"));
    ASSERT_EQ(mkdir(db("nested/sub").c_str(), 0700), 0);
    touch(db("nested/sub/inner"));
    touch(db("keep/k.def"));
    VeskConn c = server.login();
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");

    EXPECT_EQ(c.request(CMD_DROP_DB, "shop"), "-100:\n");
    EXPECT_FALSE(exists(db("shop")));
    EXPECT_EQ(c.request(CMD_DROP_DB, "shop"), "-1:Error dropping database : shop doesn't exist\n");
    // A sub-directory is not removed: the drop fails after the plain files went.
    EXPECT_EQ(c.request(CMD_DROP_DB, "nested"), "-1:Error dropping database\n");
    EXPECT_FALSE(exists(db("nested/t.def")));
    EXPECT_TRUE(exists(db("nested/sub/inner")));
    for (const char *hostile : {"../keep", "..", ".", "keep/", "a\tb"})
        EXPECT_EQ(c.request(CMD_DROP_DB, hostile), "-1:Error dropping database\n") << hostile;
    EXPECT_TRUE(exists(db("keep/k.def")));
    EXPECT_TRUE(exists(server.home() + "/veskdb"));
    // The client that had the dropped database selected still gets answers.
    EXPECT_EQ(c.request(CMD_TABLE_LIST), "-1:Can't open directory \"" + db("shop") + "\"\n");
}

// Whatever shape a stored database's directory name has, DB List shows it
// and Init DB, Drop DB and Create DB reach it; a name that cannot be one
// path component of at most 19 bytes reaches nothing.
TEST_F(Catalog, EveryListedDatabaseCanBeSelected) {
    const std::vector<std::string> stored = {"my-db", "2024", "shop.old", "a b",
                                             "abcdefghijklmnopqrs"};
    VeskdOptions opts;
    for (const std::string &name : stored)
        opts.db(name);
    ASSERT_TRUE(server.start(opts));
    VeskConn c = server.login_as(0, "root");
    Replies items = listing(c, CMD_DB_LIST);
    ASSERT_EQ(items.size(), stored.size() + 1);
    for (size_t i = 0; i + 1 < items.size(); i++) {
        std::string name = items[i].substr(items[i].find(':') + 1);
        name.pop_back();
        SCOPED_TRACE(name);
        EXPECT_EQ(c.request(CMD_INIT_DB, name), "1:\n");
        EXPECT_EQ(c.request(CMD_TABLE_LIST), "-100:\n");
        EXPECT_EQ(c.request(CMD_DROP_DB, name), "-100:\n");
        EXPECT_EQ(c.request(CMD_CREATE_DB, name), "-100:\n");
        EXPECT_EQ(c.request(CMD_INIT_DB, name), "1:\n");
    }
    struct Refused {
        std::string name;
        const char *initReply;
    } refused[] = {
        {".", "-1:Unknown database \".\"\n"},
        {"..", "-1:Unknown database \"..\"\n"},
        {"my-db/..", "-1:Unknown database \"my-db/..\"\n"},
        {"my\x01"
         "db",
         "-1:Unknown database \"my\x01"
         "db\"\n"},
        {"my\x7f", "-1:Unknown database \"my\x7f\"\n"},
        {"abcdefghijklmnopqrst", "-1:Database name too long\n"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(c.request(CMD_INIT_DB, r.name), r.initReply);
        EXPECT_EQ(c.request(CMD_CREATE_DB, r.name), "-1:Error creating database\n");
        EXPECT_EQ(c.request(CMD_DROP_DB, r.name), "-1:Error dropping database\n");
    }
    EXPECT_EQ(listing(c, CMD_DB_LIST).size(), stored.size() + 1);
}

TEST_F(Catalog, FieldListSendsOneFieldPacketPerColumn) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    VeskConn c = server.login();
    EXPECT_EQ(c.request(CMD_FIELD_LIST, "t"), "-1:No Database Selected\n");
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(c.request(CMD_QUERY, "create table t (id int primary key, name char(20) not null, "
                                   "price real)"),
              "1:\n");
    EXPECT_EQ(c.list(CMD_FIELD_LIST, "t"), (Replies{"1:t2:id1:11:41:Y1:Y", "1:t4:name1:22:201:Y1:N",
                                                    "1:t5:price1:31:81:N1:N", "-100:\n"}));
    EXPECT_EQ(c.list(CMD_FIELD_LIST, "nosuch"), (Replies{"-100:\n"}));
    EXPECT_EQ(c.list(CMD_FIELD_LIST, "t\r"), c.list(CMD_FIELD_LIST, "t"));
}

TEST_F(Catalog, FieldListOfNamesThatCannotBeTables) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    VeskConn c = server.login();
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(c.request(CMD_QUERY, "create table x (a int)"), "1:\n");
    // Good table files under names that would reach outside the database or
    // past the name fields: none of them may be loaded.
    const std::string veskdb = server.home() + "/veskdb/";
    std::string def = vesktest::read_file(db("shop/x.def"));
    ASSERT_FALSE(def.empty());
    for (const std::string &base : {veskdb + "x", veskdb + "shop/abcdefghijklmnopqrst",
                                    veskdb + "shop/a.b", veskdb + "shop/x y"}) {
        vesktest::write_file(base + ".def", def);
        touch(base + ".dat");
    }
    for (const char *name : {"../x", "abcdefghijklmnopqrst", "a.b", "x y", "shop/../x", "."})
        EXPECT_EQ(c.list(CMD_FIELD_LIST, name), (Replies{"-100:\n"})) << name;
    EXPECT_EQ(c.request(CMD_FIELD_LIST, ""), "-1:No table name given\n");
    EXPECT_EQ(c.list(CMD_FIELD_LIST, "x"), (Replies{"1:x1:a1:11:41:N1:N", "-100:\n"}));
}

TEST_F(Catalog, DropDatabaseFreesItsCachedTables) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    VeskConn c = server.login();
    const char *create = "create table t (id int primary key)";
    const char *insert = "insert into t (id) values (1)";
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_EQ(c.request(CMD_QUERY, create), "1:\n");
    std::string def = vesktest::read_file(db("shop/t.def"));
    ASSERT_EQ(c.request(CMD_QUERY, insert), "1:\n"); // t is now cached, its files open
    ASSERT_EQ(c.request(CMD_DROP_DB, "shop"), "-100:\n");
    // The same empty table again, its files put back from outside.
    ASSERT_EQ(c.request(CMD_CREATE_DB, "shop"), "-100:\n");
    vesktest::write_file(db("shop/t.def"), def, 0600);
    for (const char *f : {"shop/t.dat", "shop/t.key"})
        vesktest::write_file(db(f), "", 0600);
    // A stale entry would still see key 1 in the removed key file.
    EXPECT_EQ(c.request(CMD_QUERY, insert), "1:\n");
    EXPECT_EQ(vesktest::read_file(db("shop/t.dat")).size(),
              6u); // one row: active, has-value, 4 bytes
}

TEST_F(Catalog, AdministrationNeedsUidZeroOnTheSocket) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    const Requests admin = {{CMD_DROP_DB, "shop"}, {CMD_RELOAD_ACL, ""}, {CMD_SHUTDOWN, ""}};
    const Replies denied(3, "-1:Permission denied\n");
    // A non-root peer that claims to be root in its handshake.
    EXPECT_EQ(runAs(65534, admin), denied);
    // Root over TCP, even from localhost.
    VeskConn tcp = server.login(true, "root");
    ASSERT_TRUE(tcp.ok());
    for (const auto &[code, arg] : admin)
        EXPECT_EQ(tcp.request(code, arg), denied[0]);
    EXPECT_TRUE(exists(db("shop")));
    // Root on the socket is the administrator.
    VeskConn root = server.login();
    EXPECT_EQ(root.request(CMD_RELOAD_ACL), "-1:Couldn't open ACL file\n");
    EXPECT_EQ(root.request(CMD_DROP_DB, "shop"), "-100:\n");
}

TEST_F(Catalog, AccessFileDecidesInitDbAndReloads) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop").db("open").acl_file("database=shop\n"
                                                                           "access=local,remote\n"
                                                                           "host=localhost\n"
                                                                           "read=clerk\n"
                                                                           "write=clerk\n")));
    const Requests select = {{CMD_INIT_DB, "shop"}, {CMD_INIT_DB, "open"}};
    EXPECT_EQ(runAs(1001, select), (Replies{"1:\n", "1:\n"}));
    EXPECT_EQ(runAs(65534, select), (Replies{"-1:Access to database denied\n", "1:\n"}));
    // Over TCP the claimed name counts, matched with the peer's host name.
    VeskConn tcp = server.login(true, "CLERK");
    EXPECT_EQ(tcp.request(CMD_INIT_DB, "shop"), "1:\n");
    const std::string select1 = "select a from t";
    // Allowed to read: the statement gets as far as the missing table.
    EXPECT_EQ(tcp.request(CMD_QUERY, select1), "-1:Couldn't read table definition for t\n");
    VeskConn other = server.login(true, "nobody");
    EXPECT_EQ(other.request(CMD_INIT_DB, "shop"), "-1:Access to database denied\n");

    // A broken file is refused whole: the old rules stay.
    VeskConn root = server.login();
    vesktest::write_file(server.home() + "/vesk.acl",
                         "database=shop\naccess=local\nread=*\n\nbogus=1\n");
    EXPECT_EQ(root.request(CMD_RELOAD_ACL), "-1:Unknown ACL command \"bogus\" at line 5\n");
    EXPECT_EQ(runAs(65534, select), (Replies{"-1:Access to database denied\n", "1:\n"}));
    // A good one replaces them.
    vesktest::write_file(server.home() + "/vesk.acl",
                         "database=shop\naccess=local\nread=-clerk,*\n");
    EXPECT_EQ(root.request(CMD_RELOAD_ACL), "-100:\n");
    EXPECT_EQ(runAs(65534, select), (Replies{"1:\n", "1:\n"}));
    EXPECT_EQ(runAs(1001, select), (Replies{"-1:Access to database denied\n", "1:\n"}));
    // The connected client's bits were computed anew: it keeps its
    // selection, and every statement is refused.
    EXPECT_EQ(tcp.request(CMD_QUERY, select1), "-1:Access Denied\n");
    EXPECT_EQ(tcp.request(CMD_INIT_DB, "shop"), "-1:Access to database denied\n");
    EXPECT_EQ(listing(tcp, CMD_TABLE_LIST), (Replies{"-100:\n"}));
}

TEST_F(Catalog, StartUpReportsTheAccessFileAndGoesOn) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop").db("open").acl_file(
        "database=shop\naccess=local\nread=clerk\n\nbogus\ndatabase=open\naccess=local\n")));
    // The entry before the error is in force; the one after it was never read.
    EXPECT_EQ(runAs(65534, {{CMD_INIT_DB, "shop"}, {CMD_INIT_DB, "open"}}),
              (Replies{"-1:Access to database denied\n", "1:\n"}));
    EXPECT_NE(server.out().find("Unknown ACL command \"bogus\" at line 5\n"), std::string::npos);
}

TEST_F(Catalog, StartUpWithoutAccessFileGivesFullAccess) {
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    EXPECT_EQ(runAs(65534, {{CMD_INIT_DB, "shop"}}), (Replies{"1:\n"}));
    EXPECT_NE(server.err().find("Couldn't open ACL file: No such file or directory\n"),
              std::string::npos);
}

} // namespace
