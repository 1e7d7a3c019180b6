// Queries that cannot run, sent to the real veskd: each gets its one error
// reply, the connection stays in step, and a run of good and bad queries
// leaves no engine block behind.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

struct Refusal {
    std::string sql;
    std::string reply;
};

std::string nearText(const std::string &token) {
    return "-1:parse error near \"" + token + "\"\n";
}

std::string tooLong(const std::string &name) {
    return "-1:Identifier name '" + name + "' too long\n";
}

// The request adds its "\n", which the scanner takes as a blank.
const std::vector<Refusal> &refusals() {
    static const std::vector<Refusal> cases = {
        {"", nearText("")},
        {"select a from t\r", nearText("\r")},
        {"SELECT a FROM t WHERE a = 1e5", nearText("e5")},
        {"SELECT a FROM t WHERE a = .5", nearText(".")},
        {"SELECT a FROM t WHERE a = - 1", nearText("-")},
        {"SELECT a FROM t WHERE a == 1", nearText("=")},
        {"SELECT a FROM t WHERE a = 'abc", nearText("'")},
        {"sElEcT a FROM Table", nearText("table")},
        {"DROP TABLE t;", nearText(";")},
        {"INSERT INTO t VALUES (1)", nearText("values")},
        {"SELECT " + std::string(21, 'n') + " FROM t", tooLong(std::string(21, 'n'))},
        {"SELECT a FROM " + std::string(20, 't'), tooLong(std::string(20, 't'))},
        {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
         "-1:Can't have multiple primary keys\n"},
        {"CREATE TABLE t (a CHAR(99999999999))", "-1:CHAR length 99999999999 too large\n"},
    };
    return cases;
}

TEST(SqlWire, RefusedQueriesGetOneReplyAndTheConnectionGoesOn) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");

    for (const Refusal &r : refusals())
        EXPECT_EQ(c.request(CMD_QUERY, r.sql), r.reply) << r.sql;

    // A query that is one token as long as a request packet allows: its echo
    // is cut so that the reply still fits.
    std::string literal = "'" + std::string(MAX_PACKET_LEN - 5, 'x') + "'";
    std::string reply = c.request(CMD_QUERY, literal);
    EXPECT_EQ(reply.size(), static_cast<size_t>(MAX_PACKET_LEN));
    EXPECT_EQ(reply.substr(0, 22), "-1:parse error near \"'");
    EXPECT_EQ(reply.substr(reply.size() - 2), "\"\n");

    // Still in step: no second reply was left behind by any of them.
    EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    VeskConn other = server.login();
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.request(CMD_INIT_DB, "shop"), "1:\n");
    EXPECT_TRUE(server.running());
}

// The access file lets everyone read the database and no one write it.
TEST(SqlWire, AccessDeniedOnlyAfterTheQueryParsed) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(
        server.start(VeskdOptions().db("shop").acl_file("database=shop\naccess=local\nread=*\n")));
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");

    for (const char *sql : {"CREATE TABLE t (a INT)", "DROP TABLE t",
                            "INSERT INTO t (a) VALUES (1)", "DELETE FROM t", "UPDATE t SET a = 1"})
        EXPECT_EQ(c.request(CMD_QUERY, sql), "-1:Access Denied\n") << sql;
    EXPECT_EQ(c.request(CMD_QUERY, "DROP TABLE t;"), nearText(";"));
    // Reading is allowed, so the SELECT gets as far as the missing table.
    EXPECT_EQ(c.request(CMD_QUERY, "SELECT a FROM t"), "-1:Couldn't read table definition for t\n");
}

TEST(SqlWire, QueryRunLeavesNoBlockBehind) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start(VeskdOptions().db("shop").debug_words("malloc")));
    VeskConn c = server.login();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");

    // Statements on a table that does not exist: each is parsed, dispatched
    // and refused by its operation with one error reply.
    const std::string noTable = "-1:Couldn't read table definition for t\n";
    const Refusal good[] = {
        {"SELECT DISTINCT a, t.b FROM t WHERE a = 'x' AND b > 2 OR c NOT LIKE 'y%' ORDER BY a DESC",
         noTable},
        // Refused by the name checks, before any table is opened.
        {"SELECT * FROM t, u WHERE t.a = u.b", "-1:Unqualified field \"*\" in join\n"},
        {"INSERT INTO t (a, b) VALUES ('it\\'s', 1, 2.5)", noTable},
        {"UPDATE t SET a = NULL, b = -7 WHERE c <> 3", noTable},
        {"DELETE FROM t WHERE a LIKE 'x%'", noTable},
        {"DROP TABLE t", "-1:Unknown table \"t\"\n"},
    };
    for (int round = 0; round < 3; round++) {
        for (const Refusal &r : good)
            EXPECT_EQ(c.request(CMD_QUERY, r.sql), r.reply) << r.sql;
        for (const Refusal &r : refusals())
            EXPECT_EQ(c.request(CMD_QUERY, r.sql), r.reply) << r.sql;
        EXPECT_EQ(c.request(CMD_QUERY, "CREATE TABLE t (a CHAR(10) NOT x)"), nearText("x"));
    }
    c.close();

    int status = server.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    std::string out = server.out();
    EXPECT_NE(out.find("Found 0 leaked blocks of which 0 where malloc() blocks"), std::string::npos)
        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(out.find("Muliple deallocation"), std::string::npos);
    EXPECT_EQ(out.find("unknown memory block"), std::string::npos);
}

} // namespace
