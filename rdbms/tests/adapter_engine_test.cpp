// Cursors and the engine adapter against the real veskd in the sandbox.
#include "charmap.h"
#include "errstdou.h"
#include "fake_engine.h"
#include "libvesk.h"
#include "nodename.h"
#include "sqlcursor.h"
#include "strfile.h"
#include "vesk_client.h"
#include "vesklite.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// Runs statements through the adapter against a real engine process and checks the handler called,
// the cursor's state and texts, its descriptors and its rows. A test takes a cursor by number,
// usually connects it to the database shop, sends text through route or cmd, and then reads rows
// with fetch_all. route goes through db_cmd and records handler calls in this shared list, while
// cmd calls LocDbCmd directly and gives its return code. The fixture starts an engine for each
// test and afterwards releases the cursors before stopping it. Some tests replace the far end with
// a scripted or silent listener to provoke connection failures.
std::vector<std::string> handled; // "result", "processed" or "error", one per handler call

void on_result(SqlCursor *) {
    handled.push_back("result");
}
void on_processed(SqlCursor *) {
    handled.push_back("processed");
}
void on_error(SqlCursor *) {
    handled.push_back("error");
}

// Runs text through db_cmd and returns the handlers it called.
std::vector<std::string> route(SqlCursor *c, const std::string &text) {
    // Handler calls of an earlier statement must not show up in this one's answer.
    handled.clear();
    // The statement is passed as a writable char buffer, and the range copy leaves out the
    // terminator, which is therefore added by hand.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    db_cmd(c, buf.data(), on_result, on_processed, on_error);
    return handled;
}

// LocDbCmd on a writable copy, as the omra loop calls it.
int cmd(SqlCursor *c, const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return LocDbCmd(c, buf.data());
}

std::vector<std::vector<std::string>> fetch_all(SqlCursor *c) {
    std::vector<std::vector<std::string>> rows;
    // Any non-zero return ends the loop. The cap stops it at 101 rows, so a fetch that never
    // reports the end fails the comparison instead of hanging the test.
    while (db_fetch(c) == 0) {
        std::vector<std::string> row;
        for (int i = 0; i < c->FI; i++)
            row.emplace_back(c->desc[i].value);
        rows.push_back(row);
        if (rows.size() > 100)
            break;
    }
    return rows;
}

// Both maps are global. With each byte mapped to itself, statements and values can be compared
// literally; the translation test calls this again to undo its changes.
void identity_maps() {
    for (int b = 0; b < 256; b++)
        map_to_db[b] = map_to_client[b] = static_cast<unsigned char>(b);
}

// The descriptor tests depend on these columns: CHAR(20) gives width 20, and the key and NOT NULL
// columns are the ones reported as not nullable.
const char *const TABLE_DDL =
    "CREATE TABLE item (id INT PRIMARY KEY, name CHAR(20) NOT NULL, price REAL)";

// Gives each test an engine of its own with a database shop that holds no tables, so a test that
// needs item creates it first. The message texts and the identity maps are loaded once for the
// whole suite.
class Adapter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory is set up first because tandel.str is then loaded by its bare name.
        ASSERT_EQ(copy_installdir(TANDEL_STR_DIR), 0);
        ASSERT_EQ(load_strfile("tandel.str"), 0);
        identity_maps();
    }
    void SetUp() override { ASSERT_TRUE(server.start(VeskdOptions().db("shop"))); }
    void TearDown() override {
        // Cursor numbers start at 1, and a slot stays null until its number is first used.
        // Releasing them here keeps connections and results from reaching the next test.
        for (int cu = 1; cu <= MAX_CURSORS; cu++)
            if (cursor_table[cu] != nullptr)
                loc_db_release(cursor_table[cu]);
        // Tests that shut the engine down themselves leave nothing to stop.
        if (server.running())
            server.stop(SIGINT);
    }
    SqlCursor *shop_cursor(int cu) {
        SqlCursor *c = LocDbInit(cu);
        cmd(c, "connect shop");
        // This is an EXPECT because an ASSERT returns without a value, which a function returning
        // a cursor cannot do. A failed connect is reported here and the caller goes on.
        EXPECT_EQ(c->AC, AC_DONE) << c->errtext;
        return c;
    }
    Veskd server{VESKD_BIN};
};

TEST_F(Adapter, BuiltinsAnswerWithTheirStateAndTexts) {
    struct Case {
        const char *text;
        int ac;
        const char *text_wanted; // msgtext for state 2, errtext for state 3
    };
    // The order matters, since all cases run on one cursor and build on each other: the second
    // create of fresh fails because the first succeeded, and the second drop fails because the
    // database is already gone.
    const Case cases[] = {
        {"connect shop", AC_DONE, "Connected to shop"},
        {"Connect shop@127.0.0.1", AC_DONE, "Connected to shop on 127.0.0.1"},
        {"CONNECT", AC_DONE, "Connected Internally"},
        {"connect @127.0.0.1", AC_DONE, "Connected Internally on 127.0.0.1"},
        {"SHUTDOWN", AC_ERROR, "Vesk Error: Permission denied"}, // only over the local socket
        {"connect nosuch", AC_ERROR, "Vesk Unknown database \"nosuch\", Connected Internally"},
        // No word boundary: the rest of the word is the database name.
        {"CONNECTED", AC_ERROR, "Vesk Unknown database \"ED\", Connected Internally"},
        {"release", AC_DONE, "Connection released"},
        {"release", AC_DONE, "Connection released"},
        {"setsavepoint a", AC_DONE, "Statement executed"},
        {"BackToSavepoint a", AC_DONE, "Statement executed"},
        {"create database fresh", AC_DONE, "Database created"},
        {"CREATE DATABASE fresh", AC_ERROR, "Vesk Error: Error creating database : fresh exists!"},
        {"drop database fresh", AC_DONE, "Database deleted"},
        {"drop database fresh", AC_ERROR,
         "Vesk Error: Error dropping database : fresh doesn't exist"},
        {"reload", AC_ERROR, "Vesk Error: Couldn't open ACL file"},
        {"connect shop@no-such-host.invalid", AC_ERROR,
         "Vesk Unknown VESK Server Host (no-such-host.invalid)"},
        // A failed connection is not retried until CONNECT or RELEASE.
        {"select id from item", AC_ERROR, "Vesk Error: VESK server has gone away"},
        {"release", AC_DONE, "Connection released"},
        {"select id from item", AC_ERROR, "Vesk Error: No Database Selected"},
    };
    SqlCursor *c = LocDbInit(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        int rc = cmd(c, k.text);
        EXPECT_EQ(c->AC, k.ac);
        // The return code and SQLERR agree: 0 for a finished command and -1 for an error. The
        // state also decides which of the two text buffers holds the message.
        EXPECT_EQ(rc, k.ac == AC_DONE ? 0 : -1);
        EXPECT_EQ(c->SQLERR, rc);
        EXPECT_STREQ(k.ac == AC_DONE ? c->msgtext : c->errtext, k.text_wanted);
        if (k.ac == AC_DONE) {
            EXPECT_EQ(c->PR, 1);
        }
    }
    // The last select came after a release, so the adapter opened a connection by itself, and the
    // names left by the earlier CONNECT commands must be gone.
    EXPECT_STREQ(connect_db, "");
    EXPECT_STREQ(connect_host, "") << "the query's own connection names no host";

    // RELOAD failed in the table above for want of this file; once it exists in the engine's home,
    // the same command succeeds.
    vesktest::write_file(server.home() + "/vesk.acl", "database=shop\naccess=local\nread=*\n");
    cmd(c, "RELOAD");
    EXPECT_EQ(c->AC, AC_DONE);
    EXPECT_STREQ(c->msgtext, "Database reloaded");
    EXPECT_TRUE(server.running());
}

TEST_F(Adapter, ShutdownConnectsFirst) {
    SqlCursor *c = LocDbInit(2);
    // Zero means that no connection is open yet, so SHUTDOWN has to make one before it can be
    // sent.
    ASSERT_EQ(c->dbsock, 0);
    EXPECT_EQ(route(c, "shutdown"), std::vector<std::string>{"processed"});
    EXPECT_STREQ(c->msgtext, "Database shutdown");
    // Waiting for the exit makes sure that the next statement meets a dead engine and not one
    // still closing down.
    EXPECT_EQ(server.wait_exit(), 0);
    // The next statement finds the engine gone and says so.
    EXPECT_EQ(route(c, "select id from item"), std::vector<std::string>{"error"});
    EXPECT_STREQ(c->errtext, "Vesk Error: VESK server has gone away");
}

// The library closes a connection it finds gone; the descriptor number may
// then belong to another cursor's connection, which RELEASE must not close.
TEST_F(Adapter, ALostConnectionIsNotClosedAgain) {
    SqlCursor *a = LocDbInit(1);
    ASSERT_EQ(cmd(a, "shutdown"), 0) << a->errtext;
    ASSERT_EQ(server.wait_exit(), 0);
    // The cursor still holds its descriptor number here, because the loss is noticed only when the
    // next statement is sent.
    int lost = a->dbsock;
    EXPECT_EQ(cmd(a, "select id from item"), -1);
    EXPECT_STREQ(a->errtext, "Vesk Error: VESK server has gone away");
    // A negative number marks a connection that failed, unlike 0 for none, and so leaves RELEASE
    // no descriptor to close.
    EXPECT_LT(a->dbsock, 0);

    ASSERT_TRUE(server.start(VeskdOptions().db("shop")));
    SqlCursor *b = shop_cursor(2);
    // The system hands out the lowest free descriptor, so the new connection takes the number just
    // given up. Without that the test would prove nothing.
    ASSERT_EQ(b->dbsock, lost) << "the fault needs the number to be taken again";
    EXPECT_EQ(cmd(a, "release"), 0);
    EXPECT_EQ(a->dbsock, 0);
    // If the release of cursor 1 had closed that number, this statement on cursor 2 would fail.
    EXPECT_EQ(cmd(b, TABLE_DDL), 0) << b->errtext;
}

// The library also closes a connection whose answer it cannot read to the
// end; that descriptor number is just as free for the next connection.
TEST_F(Adapter, AnUnreadableAnswerEndsTheConnection) {
    ASSERT_TRUE(vesktest::fresh_network()); // veskd keeps only its UNIX socket
    fake::Engine remote({[](fake::Peer &p) {
                            p.greet();
                            p.recv();
                            p.send("1:99999\n"); // more columns than any packet holds
                            p.recv();
                        }},
                        true);
    SqlCursor *a = LocDbInit(1);
    ASSERT_EQ(cmd(a, "connect @127.0.0.1"), 0) << a->errtext;
    int lost = a->dbsock;
    EXPECT_EQ(cmd(a, "select id from item"), -1);
    EXPECT_STREQ(a->errtext, "Vesk Error: Bad packet received from server");
    EXPECT_LT(a->dbsock, 0);

    // The stand-in's thread may still take descriptors of its own as it
    // ends (the sanitizers' runtime makes a pipe there), which would take
    // the freed number from under the next connection.
    remote.join();
    SqlCursor *b = shop_cursor(2);
    ASSERT_EQ(b->dbsock, lost) << "the fault needs the number to be taken again";
    EXPECT_EQ(cmd(a, "release"), 0);
    EXPECT_EQ(cmd(b, TABLE_DDL), 0) << b->errtext;
}

TEST_F(Adapter, EachOutcomeCallsOneHandlerOnce) {
    struct Case {
        const char *text;
        std::vector<std::string> handlers;
        int ac, pr;
    };
    // PR is the number of columns for a result, 1 for a finished command and 0 for an error. The
    // select for id 7 finds no row but still counts as a result with 3 columns, and the second
    // insert fails because key 1 is taken.
    const Case cases[] = {
        {TABLE_DDL, {"processed"}, AC_DONE, 1},
        {"INSERT INTO item (id, name, price) VALUES (1, 'nut', 2.5)", {"processed"}, AC_DONE, 1},
        {"  select id, name from item\n", {"result"}, AC_RESULT, 2},
        {"select nosuch from item", {"error"}, AC_ERROR, 0},
        {"INSERT INTO item (id, name, price) VALUES (1, 'again', 1)", {"error"}, AC_ERROR, 0},
        {"SELECT * FROM item WHERE id = 7", {"result"}, AC_RESULT, 3},
        {"cat", {"result"}, AC_RESULT, 1},
        {"desc item", {"result"}, AC_RESULT, 7},
        {"show tables", {"error"}, AC_ERROR, 0},
    };
    SqlCursor *c = shop_cursor(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(route(c, k.text), k.handlers) << c->errtext;
        EXPECT_EQ(c->AC, k.ac);
        EXPECT_EQ(c->PR, k.pr);
        EXPECT_EQ(c->SQLERR, k.ac == AC_ERROR ? -1 : 0);
        if (k.ac == AC_RESULT) {
            EXPECT_EQ(c->FI, k.pr);
        }
        if (k.ac == AC_DONE) {
            EXPECT_STREQ(c->msgtext, "Statement executed");
        }
    }
    // "show tables" is taken as a request to describe a table called tables, which does not exist.
    EXPECT_STREQ(c->errtext, "Vesk Error: Couldn't describe <tables>");

    // An empty text runs nothing and keeps the last command's state.
    EXPECT_TRUE(route(c, "").empty());
    EXPECT_EQ(c->AC, AC_ERROR);
    EXPECT_STREQ(c->errtext, "Vesk Error: Couldn't describe <tables>");
    EXPECT_TRUE(server.running());
}

TEST_F(Adapter, DescriptorsAndRowsOfAResult) {
    SqlCursor *c = shop_cursor(1);
    ASSERT_EQ(cmd(c, TABLE_DDL), 0) << c->errtext;
    for (const char *sql : {"INSERT INTO item (id, name, price) VALUES (7, 'bolt', 0.25)",
                            "INSERT INTO item (id, name, price) VALUES (-3, 'nut', 12)"})
        ASSERT_EQ(cmd(c, sql), 0) << c->errtext;

    ASSERT_EQ(route(c, "SELECT id, name, price FROM item ORDER BY id"),
              std::vector<std::string>{"result"});
    struct Want {
        const char *name;
        int type, width, scale;
    };
    // The widths are display widths: 11 for the integer, the declared 20 for the text, and 19 with
    // scale 4 for the real.
    const Want want[] = {{"id", 6, 11, 0}, {"name", 4, 20, 0}, {"price", 1, 19, 4}};
    ASSERT_EQ(c->FI, 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(want[i].name);
        const FieldDesc &d = c->desc[i];
        EXPECT_STREQ(d.name, want[i].name);
        EXPECT_EQ(d.type, want[i].type);
        EXPECT_EQ(d.width, want[i].width);
        EXPECT_EQ(d.length, want[i].width);
        EXPECT_EQ(d.scale, want[i].scale);
        EXPECT_EQ(d.flag, 0);
    }
    // The entry behind the last column has type 0, which marks the end of the descriptors.
    EXPECT_EQ(c->desc[3].type, 0);

    // Row 7 was inserted first, so this order comes from ORDER BY. Reals arrive with six decimals
    // whatever the scale of 4 says, and the text is not padded to its 20 characters.
    const std::vector<std::vector<std::string>> rows = {{"-3", "nut", "12.000000"},
                                                        {"7", "bolt", "0.250000"}};
    EXPECT_EQ(fetch_all(c), rows);
    EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND) << "no more rows stays so";

    // A select without matches still calls the result handler; only the fetch tells that there are
    // no rows.
    ASSERT_EQ(route(c, "SELECT id FROM item WHERE id = 99"), std::vector<std::string>{"result"});
    EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND);
    EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND);
}

TEST_F(Adapter, DescribeModeShowsOneRowPerField) {
    SqlCursor *c = shop_cursor(1);
    ASSERT_EQ(cmd(c, TABLE_DDL), 0) << c->errtext;
    for (const char *text :
         {"describe item", "DESC item", "show table item", "  Describe   item\n"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(route(c, text), std::vector<std::string>{"result"}) << c->errtext;
        ASSERT_EQ(c->FI, 7);
        EXPECT_EQ(c->PR, 7);
        const char *names[] = {"name",  "coltype",   "collength", "nullable",
                               "scale", "precision", "primary"};
        const int widths[] = {30, 8, 8, 2, 2, 2, 2};
        for (int i = 0; i < 7; i++) {
            EXPECT_STREQ(c->desc[i].name, names[i]);
            EXPECT_EQ(c->desc[i].type, 4);
            EXPECT_EQ(c->desc[i].width, widths[i]);
            // Here the length stays 0, whereas the descriptors of an ordinary select repeat the
            // width in it.
            EXPECT_EQ(c->desc[i].length, 0);
        }
        EXPECT_EQ(c->desc[7].type, 0);
        db_describe(c); // the reply describes again before it fetches
        // For id the length 4 is the storage size and 11 the precision. It is not nullable
        // although the table definition says only PRIMARY KEY. Text columns leave scale and
        // precision empty.
        const std::vector<std::vector<std::string>> rows = {
            {"id", "int", "4     ", "N", "0", "11", "Y"},
            {"name", "char", "20    ", "N", "", "", "N"},
            {"price", "real", "8     ", "Y", "4", "19", "N"},
        };
        EXPECT_EQ(fetch_all(c), rows);
        EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND);
    }

    // A command on another cursor ends describe mode.
    ASSERT_EQ(cmd(c, "describe item"), 0);
    SqlCursor *other = shop_cursor(2);
    // The flag is shared by all cursors. Left on, it would make the select below show the seven
    // describe columns instead of its own two.
    EXPECT_FALSE(describe_mode);
    ASSERT_EQ(cmd(other, "select id, name from item"), 0) << other->errtext;
    EXPECT_EQ(other->FI, 2);
}

TEST_F(Adapter, CatalogAndDatabaseLists) {
    SqlCursor *c = LocDbInit(3);
    // Listing tables needs a selected database, which this cursor lacks, while listing databases
    // works without one.
    EXPECT_EQ(route(c, "cat"), std::vector<std::string>{"error"});
    EXPECT_STREQ(c->errtext, "Vesk Error: Couldn't list tables in ");
    EXPECT_EQ(route(c, "show databases"), std::vector<std::string>{"result"});
    EXPECT_STREQ(c->desc[0].name, "Database");
    EXPECT_EQ(fetch_all(c), (std::vector<std::vector<std::string>>{{"shop"}}));

    // The same cursor is now connected to shop, so the catalogue commands that failed above can
    // succeed.
    c = shop_cursor(3);
    ASSERT_EQ(cmd(c, TABLE_DDL), 0) << c->errtext;
    for (const char *text : {"cat", "catalog", "show catalog", "pub_cat"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(route(c, text), std::vector<std::string>{"result"});
        EXPECT_STREQ(c->desc[0].name, "Table");
        EXPECT_EQ(c->FI, 1);
        EXPECT_EQ(fetch_all(c), (std::vector<std::vector<std::string>>{{"item"}}));
    }
    EXPECT_EQ(route(c, "desc nosuch"), std::vector<std::string>{"error"});
    EXPECT_STREQ(c->errtext, "Vesk Error: Couldn't describe <nosuch>");
}

// The statement reaches the engine in the database's character set.
TEST_F(Adapter, TextsAreTranslatedOnTheWayIn) {
    map_to_db[0xE4] = 0x84; // client a-umlaut is 0x84 in the database
    map_to_client[0x84] = 0xE4;
    SqlCursor *c = shop_cursor(1);
    ASSERT_EQ(cmd(c, TABLE_DDL), 0) << c->errtext;
    ASSERT_EQ(route(c, "INSERT INTO item (id, name, price) VALUES (1, 'B\xE4r', 1)"),
              std::vector<std::string>{"processed"})
        << c->errtext;
    // The row is found only if this literal is translated exactly as the inserted one was.
    ASSERT_EQ(route(c, "SELECT name FROM item WHERE name = 'B\xE4r'"),
              std::vector<std::string>{"result"});
    ASSERT_EQ(db_fetch(c), 0);
    // Fetched values stay in the database's character set; turning 0x84 back into 0xE4 is a
    // separate step for the caller.
    EXPECT_STREQ(c->desc[0].value, "B\x84r");
    char shown[8];
    map_chars(shown, c->desc[0].value, map_to_client, 0);
    EXPECT_STREQ(shown, "B\xE4r");
    identity_maps();
}

// Every request names its cursor by number, and the number brings back that
// cursor's connection and result, whatever ran on the others in between.
TEST_F(Adapter, ANumberKeepsItsCursor) {
    ASSERT_EQ(cmd(shop_cursor(3), TABLE_DDL), 0);
    ASSERT_EQ(cmd(init_cursor(3), "INSERT INTO item (id, name, price) VALUES (7, 'seven', 0)"), 0);
    ASSERT_EQ(cmd(init_cursor(3), "SELECT name FROM item"), 0);
    EXPECT_EQ(route(init_cursor(4), "SELECT name FROM item"), std::vector<std::string>{"error"})
        << "cursor 4 has a connection of its own, without the database";
    EXPECT_EQ(fetch_all(init_cursor(3)), (std::vector<std::vector<std::string>>{{"seven"}}));
}

TEST_F(Adapter, CursorsKeepTheirOwnConnectionsAndResults) {
    SqlCursor *a = shop_cursor(1);
    ASSERT_EQ(cmd(a, TABLE_DDL), 0) << a->errtext;
    for (int id = 1; id <= 3; id++)
        ASSERT_EQ(cmd(a, "INSERT INTO item (id, name, price) VALUES (" + std::to_string(id) +
                             ", 'n', 0)"),
                  0);
    SqlCursor *b = shop_cursor(4);
    EXPECT_NE(a->dbsock, b->dbsock);
    SqlCursor *lone = LocDbInit(5);
    EXPECT_EQ(cmd(lone, "SELECT id FROM item"), -1) << "its own connection selects no database";
    EXPECT_STREQ(lone->errtext, "Vesk Error: No Database Selected");
    // The statement failed but the connection it opened stays, so the number is positive and not
    // the negative mark of a lost one.
    EXPECT_GT(lone->dbsock, 0);

    // The fetches are interleaved on purpose: a steps through ids 1, 2, 3 and b through 2, 3. If
    // they shared a result or a position, one would skip rows of the other.
    ASSERT_EQ(cmd(a, "SELECT id FROM item ORDER BY id"), 0);
    ASSERT_EQ(cmd(b, "SELECT name, id FROM item WHERE id > 1 ORDER BY id"), 0);
    ASSERT_EQ(db_fetch(a), 0);
    EXPECT_STREQ(a->desc[0].value, "1");
    ASSERT_EQ(db_fetch(b), 0);
    EXPECT_STREQ(b->desc[1].value, "2");
    ASSERT_EQ(db_fetch(a), 0);
    EXPECT_STREQ(a->desc[0].value, "2");

    cmd(a, "release");
    EXPECT_EQ(a->dbsock, 0);
    // b has read id 2 so far, so the next row must be id 3 although a was released in between.
    ASSERT_EQ(db_fetch(b), 0) << "another cursor's rows stay";
    EXPECT_STREQ(b->desc[1].value, "3");
    EXPECT_EQ(cmd(b, "SELECT id FROM item"), 0) << b->errtext;
    // The released cursor connects again, without a database.
    EXPECT_EQ(cmd(a, "SELECT id FROM item"), -1);
    EXPECT_STREQ(a->errtext, "Vesk Error: No Database Selected");
}

// After a failed or row-less command the cursor's older result is not handed
// out again, and its descriptors never outnumber what it describes.
TEST_F(Adapter, NoStaleResultAfterAFailure) {
    SqlCursor *c = shop_cursor(1);
    ASSERT_EQ(cmd(c, TABLE_DDL), 0);
    ASSERT_EQ(cmd(c, "INSERT INTO item (id, name, price) VALUES (1, 'n', 0)"), 0);
    // These cover a failing select, a failing describe and a command that succeeds without rows;
    // all three must drop the older result.
    for (const char *next : {"SELECT nosuch FROM item", "desc nosuch",
                             "INSERT INTO item (id, name, price) VALUES (2, 'm', 0)"}) {
        SCOPED_TRACE(next);
        // A fresh two-column result is made each time, so there is something stale that could
        // wrongly be handed out.
        ASSERT_EQ(cmd(c, "SELECT id, name FROM item"), 0);
        cmd(c, next);
        EXPECT_NE(c->AC, AC_RESULT);
        EXPECT_EQ(c->FI, 0);
        // Describing again must not bring the old columns back: the count stays 0, and the
        // descriptor array still exists with its end mark in the first entry.
        LocDbDescribe(c);
        EXPECT_EQ(c->FI, 0);
        ASSERT_NE(c->desc, nullptr);
        EXPECT_EQ(c->desc[0].type, 0);
        EXPECT_EQ(LocDbFetch(c), SQL_NOT_FOUND);
    }
}

// A host that never answers costs the cursor a bounded wait, whether it drops
// the connection request or accepts it and never greets; the other cursors
// and their connections go on.
TEST_F(Adapter, ConnectToASilentHostGivesUp) {
    SqlCursor *local = shop_cursor(1);
    ASSERT_EQ(cmd(local, TABLE_DDL), 0);
    // Leave veskd's network; in the new one port 1112 belongs to a listener
    // that never accepts.
    ASSERT_TRUE(vesktest::fresh_network());
    int saved = connect_timeout_seconds;
    connect_timeout_seconds = 1;
    for (bool queue_full : {true, false}) {
        SCOPED_TRACE(queue_full ? "request dropped" : "accepted, no greeting");
        // With a queue of length 0 that one connection fills, the kernel drops
        // every further request; with room, it completes the connection itself.
        int silent = vesktest::listen_tcp_loopback(vesktest::VESKD_PORT, queue_full ? 0 : 4);
        ASSERT_GE(silent, 0);
        int queued = queue_full ? vesktest::connect_tcp("127.0.0.1", vesktest::VESKD_PORT) : -1;
        ASSERT_TRUE(!queue_full || queued >= 0);

        SqlCursor *far = LocDbInit(2);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(route(far, "connect shop@127.0.0.1"), std::vector<std::string>{"error"});
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(waited, 4.0);
        EXPECT_STREQ(far->errtext,
                     "Vesk Can't connect to VESK server on 127.0.0.1: no answer within 1 seconds");
        EXPECT_LT(far->dbsock, 0);
        EXPECT_EQ(route(local, "SELECT id FROM item"), std::vector<std::string>{"result"})
            << local->errtext;
        if (queued >= 0)
            close(queued);
        close(silent);
    }
    connect_timeout_seconds = saved;
}

} // namespace
