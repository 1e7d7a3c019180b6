// The library against the real veskd in the sandbox.
#include "libvesk.h"
#include "result_text.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <set>
#include <string>

using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// GoogleTest builds a new fixture object for each test, so each test starts its own veskd, with a
// database called shop, and opens its own connections to it.
class Engine : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
    // TearDown cannot assume that the daemon came up.
    void SetUp() override { ASSERT_TRUE(server.start(VeskdOptions().db("shop"))); }
    void TearDown() override {
        // The shutdown test ends the daemon itself, so the signal is sent only while there is
        // still a process to take it.
        if (server.running())
            server.stop(SIGINT);
    }
    Veskd server{VESKD_BIN};
};

TEST_F(Engine, ConnectsOverBothTransportsAndSelectsDatabase) {
    // The cast gives both list elements the type const char *; a bare nullptr beside a string
    // literal would leave the loop without one element type to deduce.
    for (const char *host : {static_cast<const char *>(nullptr), "127.0.0.1"}) {
        SCOPED_TRACE(host ? host : "unix");
        int sock = veskConnect(host);
        ASSERT_GE(sock, 0) << veskErrorText;
        EXPECT_STREQ(veskGetServerInfo(), "1.0.5");
        // The handshake stores the protocol number only after it has matched the client's own, so
        // this value also fixes what the library speaks.
        EXPECT_EQ(veskGetProtoInfo(), 4);
        EXPECT_STREQ(veskGetHostInfo(),
                     host ? "127.0.0.1 via TCP/IP" : "Localhost via UNIX socket");
        EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
        // An error reply makes the call return -1 without closing the socket, which is why the
        // select after it can succeed on the same connection.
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
    // The list is evaluated from left to right before the loop body runs, so all three requests
    // have gone out, shutdown first, when the first return code is checked.
    for (int rc : {veskShutdown(sock), veskReloadAcl(sock), veskDropDB(sock, "shop")}) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(veskErrorText, "Permission denied");
    }
    // Selecting shop shows both that the refused drop left the database in place and that three
    // refusals did not cost the connection.
    EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    veskClose(sock);
    EXPECT_TRUE(server.running());
}

// Takes the first value of each row from the row cursor on and leaves the cursor at the end. A set
// makes the comparison independent of the engine's order, but it also merges duplicates, so the
// database list has its numRows checked as well.
std::set<std::string> names(veskResult *res) {
    std::set<std::string> out;
    while (char **row = veskFetchRow(res))
        out.insert(row[0]);
    return out;
}

TEST_F(Engine, CatalogAndDatabaseAdministration) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    // This has to come before the first veskSelectDB on the connection. A refused list is a null
    // pointer, unlike the empty list further down, which is a handle with numRows 0.
    EXPECT_EQ(veskListTables(sock), nullptr);
    EXPECT_STREQ(veskErrorText, "No Database Selected");

    EXPECT_EQ(veskCreateDB(sock, "fresh"), 0) << veskErrorText;
    EXPECT_EQ(veskCreateDB(sock, "fresh"), -1);
    EXPECT_STREQ(veskErrorText, "Error creating database : fresh exists!");
    veskResult *dbs = veskListDBs(sock);
    ASSERT_NE(dbs, nullptr) << veskErrorText;
    EXPECT_EQ(dbs->numRows, 2);
    EXPECT_EQ(names(dbs), (std::set<std::string>{"fresh", "shop"}));
    // Rows and fields have separate cursors, so reading all rows in names() has not moved this one
    // from the first field.
    EXPECT_STREQ(veskFetchField(dbs)->name, "Database");
    veskFreeResult(dbs);

    ASSERT_EQ(veskSelectDB(sock, "fresh"), 0) << veskErrorText;
    veskResult *tables = veskListTables(sock);
    ASSERT_NE(tables, nullptr) << veskErrorText;
    EXPECT_EQ(tables->numRows, 0);
    EXPECT_STREQ(veskFetchField(tables)->name, "Table");
    veskFreeResult(tables);
    // An unknown table is not reported as an error: the call gives a handle that has no fields and
    // must still be freed.
    veskResult *fields = veskListFields(sock, "nosuch");
    ASSERT_NE(fields, nullptr) << veskErrorText;
    EXPECT_EQ(fields->numFields, 0);
    veskFreeResult(fields);

    // The database being dropped is the one this connection has selected, and the engine accepts
    // that.
    EXPECT_EQ(veskDropDB(sock, "fresh"), 0) << veskErrorText;
    EXPECT_EQ(veskDropDB(sock, "fresh"), -1);
    EXPECT_STREQ(veskErrorText, "Error dropping database : fresh doesn't exist");
    // The first reload fails because the daemon's home has no ACL file yet. Once the file is
    // written below, the same request on the same connection returns 0.
    EXPECT_EQ(veskReloadAcl(sock), -1);
    EXPECT_STREQ(veskErrorText, "Couldn't open ACL file");
    vesktest::write_file(server.home() + "/vesk.acl", "database=shop\naccess=local\nread=*\n");
    EXPECT_EQ(veskReloadAcl(sock), 0) << veskErrorText;
    veskClose(sock);
    EXPECT_TRUE(server.running());
}

TEST_F(Engine, RefusedQueriesKeepTheConnection) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    EXPECT_EQ(veskQuery(sock, "select a from t"), -1);
    EXPECT_STREQ(veskErrorText, "No Database Selected");
    ASSERT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    // The statement terminator is not part of the engine's grammar, so the other statements here
    // are passed without one.
    EXPECT_EQ(veskQuery(sock, "DROP TABLE t;"), -1);
    EXPECT_STREQ(veskErrorText, "parse error near \";\"");
    EXPECT_EQ(veskStoreResult(), nullptr);
    EXPECT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    veskClose(sock);
}

// Runs one statement of each kind that yields no rows, then reads the table's description back
// through the catalog calls.
TEST_F(Engine, StatementsAndTheFieldsOfTheirTable) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    ASSERT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    for (const char *sql :
         {"CREATE TABLE item (id INT PRIMARY KEY, name CHAR(12) NOT NULL, "
          "price REAL)",
          "INSERT INTO item (id, name, price) VALUES (1, 'a:b', 2.5)",
          "UPDATE item SET price = 3 WHERE id = 1", "DELETE FROM item WHERE id = 2"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(veskQuery(sock, sql), 0) << veskErrorText;
        // Success without a result set is reported as 0 from veskQuery and null from
        // veskStoreResult, so null alone does not mean failure.
        EXPECT_EQ(veskStoreResult(), nullptr);
    }
    veskResult *tables = veskListTables(sock);
    ASSERT_NE(tables, nullptr) << veskErrorText;
    EXPECT_EQ(names(tables), (std::set<std::string>{"item"}));
    veskFreeResult(tables);

    veskResult *fields = veskListFields(sock, "item");
    ASSERT_NE(fields, nullptr) << veskErrorText;
    EXPECT_EQ(fields->numRows, 0);
    EXPECT_EQ(fields->numFields, 3);
    // Each text is name, type, length and flags. The primary key id shows flags 3, the NOT NULL
    // column name shows 1, and price, which has neither, shows 0.
    EXPECT_EQ(fieldsText(fields),
              (std::vector<std::string>{"item.id 1 4 3", "item.name 2 12 1", "item.price 3 8 0"}));
    veskFreeResult(fields);
    // Row 1 is still there: the UPDATE changed only its price and the DELETE named id 2. The
    // insert therefore collides on the primary key.
    EXPECT_EQ(veskQuery(sock, "INSERT INTO item (id, name) VALUES (1, 'dup')"), -1);
    EXPECT_STREQ(veskErrorText, "Non unique key value in field 'id'");
    EXPECT_EQ(veskQuery(sock, "DROP TABLE item"), 0) << veskErrorText;
    veskClose(sock);
}

TEST_F(Engine, SelectResultsAndTheirClaim) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    ASSERT_EQ(veskSelectDB(sock, "shop"), 0) << veskErrorText;
    // Row 2 stores an empty text and row 3 leaves name and price unset, so the select below can
    // compare the two cases.
    for (const char *sql : {"CREATE TABLE item (id INT PRIMARY KEY, name CHAR(12), price REAL)",
                            "INSERT INTO item (id, name, price) VALUES (1, 'a:b', 2.5)",
                            "INSERT INTO item (id, name, price) VALUES (2, '', 0.25)",
                            "INSERT INTO item (id) VALUES (3)"})
        ASSERT_EQ(veskQuery(sock, sql), 0) << sql << ": " << veskErrorText;
    using Rows = std::vector<std::vector<std::string>>;

    ASSERT_EQ(veskQuery(sock, "SELECT id, name, price FROM item"), 0) << veskErrorText;
    veskResult *res = veskStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 3);
    // NULL and the empty text both arrive empty; numbers as the engine's text.
    EXPECT_EQ(rowsText(res),
              (Rows{{"1", "a:b", "2.500000"}, {"2", "", "0.250000"}, {"3", "", ""}}));
    EXPECT_EQ(fieldsText(res),
              (std::vector<std::string>{"item.id 1 4 3", "item.name 2 12 0", "item.price 3 8 0"}));
    // rowsText has run the row cursor to its end, so it must be moved back before another fetch.
    // Positions start at 0, which makes 2 the row with id 3.
    veskDataSeek(res, 2);
    EXPECT_STREQ(veskFetchRow(res)[0], "3");
    veskFreeResult(res);

    ASSERT_EQ(veskQuery(sock, "SELECT name FROM item WHERE id = 99"), 0) << veskErrorText;
    res = veskStoreResult();
    ASSERT_NE(res, nullptr) << "no rows is still a result";
    EXPECT_EQ(res->numRows, 0);
    EXPECT_EQ(veskFetchRow(res), nullptr);
    EXPECT_EQ(fieldsText(res), (std::vector<std::string>{"item.name 2 12 0"}));
    veskFreeResult(res);

    // An unclaimed result gives way to whatever the next query left.
    ASSERT_EQ(veskQuery(sock, "SELECT id FROM item WHERE id = 1"), 0);
    ASSERT_EQ(veskQuery(sock, "SELECT id FROM item WHERE id = 2"), 0);
    res = veskStoreResult();
    ASSERT_NE(res, nullptr);
    // Getting only id 2 proves that the second answer replaced the first and was not appended to
    // it.
    EXPECT_EQ(rowsText(res), (Rows{{"2"}}));
    veskFreeResult(res);
    ASSERT_EQ(veskQuery(sock, "SELECT id FROM item"), 0);
    // The rows of the select before it are still unclaimed here; a statement without rows must
    // discard them, or the next claim would return stale data.
    EXPECT_EQ(veskQuery(sock, "DELETE FROM item WHERE id = 3"), 0);
    EXPECT_EQ(veskStoreResult(), nullptr);
    ASSERT_EQ(veskQuery(sock, "SELECT id FROM item"), 0);
    EXPECT_EQ(veskQuery(sock, "SELECT nosuch FROM item"), -1);
    EXPECT_STREQ(veskErrorText, "Unknown field \"item.nosuch\"");
    EXPECT_EQ(veskStoreResult(), nullptr);
    veskClose(sock);
}

TEST_F(Engine, ShutdownOverLocalSocket) {
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    EXPECT_EQ(veskShutdown(sock), 0) << veskErrorText;
    // Waiting for the process to end comes first, so that the select below meets a dead engine and
    // not one that is still shutting down.
    int status = server.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The engine has gone: the next request finds out and gives the
    // connection up.
    EXPECT_EQ(veskSelectDB(sock, "shop"), -1);
    EXPECT_STREQ(veskErrorText, "VESK server has gone away");
    // The socket path has no listener any more, so this fails in connect(), before any greeting is
    // read.
    EXPECT_EQ(veskConnect(nullptr), -1);
    EXPECT_STREQ(veskErrorText, "Can't connect to local VESK server");
}

} // namespace
