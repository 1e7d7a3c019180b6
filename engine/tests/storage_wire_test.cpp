// CREATE, INSERT, UPDATE, DELETE and DROP sent to the real veskd, checked by
// their replies and by the bytes of the table files, across a restart.
#include "packet_io.h"
#include "storage_text.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/wait.h>

using stg::hex;
using vesktest::read_file;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

// Names that start with a dot are left out, "." and ".." among them. A directory that cannot be
// opened gives the same empty set as one without files.
std::set<std::string> files(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// One server with one logged-in connection to its database shop. start() must succeed before q()
// or file() is used, since it fills both c and dir. c is declared after server, so it is destroyed
// first and the connection goes before the server does.
struct Shop {
    Veskd server{VESKD_BIN};
    VeskConn c;
    std::string dir;
    bool start(const std::string &debug = "") {
        if (!server.start(VeskdOptions().db("shop").debug_words(debug)))
            return false;
        // The login needs a running server, and the database has to be chosen on this same
        // connection: a statement without a current database is answered with an error instead of
        // being run.
        c = server.login();
        dir = server.home() + "/veskdb/shop/";
        return c.ok() && c.request(CMD_INIT_DB, "shop") == "1:\n";
    }
    // The reply comes back whole: "1:\n" for a statement that was done, "-1:" and the message for
    // one that was refused.
    std::string q(const std::string &sql) { return c.request(CMD_QUERY, sql); }
    std::string file(const std::string &name) const { return read_file(dir + name); }
};

// Record of t: active, id (1 + 4), name (1 + 6), price (1 + 8).
constexpr size_t RECORD = 22;
const std::string CREATE_T =
    "create table t (id int primary key, name char(6) not null, price real)";

TEST(StorageWire, StatementsAndTheirFiles) {
    Shop s;
    // The debug words make the server print the lines that are looked up at the end of the test.
    ASSERT_TRUE(s.start("malloc:cache:access:key:error:trace"));
    // The steps build on each other and must stay in this order. Apple takes row 0 and pear row 1,
    // the refused statements must leave both as they are, and the delete frees row 0 for plummy.
    struct Step {
        std::string sql;
        std::string reply;
    } steps[] = {
        {CREATE_T, "1:\n"},
        {CREATE_T, "-1:Table \"t\" exists\n"},
        {"insert into t (id, name, price) values (1, 'apple', 2.5)", "1:\n"},
        {"insert into t (id, name) values (2, 'pear')", "1:\n"},
        {"insert into t (id, name) values (1, 'again')", "-1:Non unique key value in field 'id'\n"},
        {"insert into t (name) values ('nokey')", "-1:Field \"id\" cannot be null\n"},
        {"insert into t (id, name) values (4, 5)",
         "-1:Literal value for 'name' does not match field type!\n"},
        {"insert into t (id, nosuch) values (4, 5)", "-1:Unknown field \"t.nosuch\"\n"},
        {"insert into nosuch (a) values (1)", "-1:Couldn't read table definition for nosuch\n"},
        {"update t set price = 3 where name = 'pear'", "1:\n"},
        {"update t set id = 1 where id = 2", "-1:Non unique key value in field 'id'\n"},
        {"update t set name = null where id = 2", "-1:Field \"name\" cannot be null\n"},
        {"update t set price = 1 where id like 'x'", "-1:Bad type for comparison of 'id'\n"},
        {"delete from t where name like 'a(%'", "-1:Evaluation of LIKE clause failed\n"},
        {"delete from t where name like 'a%' or price > 10", "1:\n"},
        {"insert into t (id, name) values (3, 'plummy')", "1:\n"},
    };
    for (const Step &step : steps)
        EXPECT_EQ(s.q(step.sql), step.reply) << step.sql;

    // All four files are there while the table exists, t.stk even when it holds nothing.
    EXPECT_EQ(files(s.dir), (std::set<std::string>{"t.dat", "t.def", "t.key", "t.stk"}));
    // The definition takes 64 bytes for each field, so id, name and price make 192.
    EXPECT_EQ(s.file("t.def").size(), 3u * 64);
    // The new row took the hole that apple left.
    std::string dat = s.file("t.dat");
    // Three inserts succeeded but only two records exist, because the third reused a freed row. A
    // refused insert that had still written its row would show up here as a longer file.
    ASSERT_EQ(dat.size(), 2 * RECORD);
    // Row 0 reads as active, id 3 with its low byte first, the six letters of plummy, and a price
    // whose has-value byte is 0 because the insert named no price.
    EXPECT_EQ(hex(dat.substr(0, RECORD)), "01"
                                          "0103000000"
                                          "01706c756d6d79"
                                          "000000000000000000");
    // Pear is shorter than CHAR(6), so two zero bytes pad it. The update gave the int literal 3 to
    // a REAL field, which stores it as the double 3.0, low byte first.
    EXPECT_EQ(hex(dat.substr(RECORD)), "01"
                                       "0102000000"
                                       "0170656172"
                                       "0000"
                                       "010000000000000840");
    // The key file has one 5-byte entry per row, a has-value byte and the id, in row order: id 3
    // for row 0, then id 2 for row 1. Apple's key 1 was overwritten along with its row.
    EXPECT_EQ(hex(s.file("t.key")), "0103000000"
                                    "0102000000");
    // The delete recorded row 0 here as a hole, and the insert of plummy took it out again.
    EXPECT_EQ(s.file("t.stk"), "");

    EXPECT_EQ(s.q("drop table t"), "1:\n");
    EXPECT_TRUE(files(s.dir).empty());
    EXPECT_EQ(s.q("drop table t"), "-1:Unknown table \"t\"\n");
    EXPECT_EQ(s.q("insert into t (id, name) values (1, 'x')"),
              "-1:Couldn't read table definition for t\n");
    // A table made again under a dropped name must start empty. One record in t.dat after one
    // insert shows that neither the old rows nor the old holes came back, and id 1 is free again.
    EXPECT_EQ(s.q(CREATE_T), "1:\n");
    EXPECT_EQ(s.q("insert into t (id, name) values (1, 'x')"), "1:\n");
    EXPECT_EQ(s.file("t.dat").size(), RECORD);
    // The server is stopped before its output is read, so that what it prints while shutting down
    // is included. WIFEXITED tells a normal exit from death by a signal.
    int status = s.server.stop();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    std::string out = s.server.out();
    // Each text may stand anywhere in the output, so the order of the entries is not checked. The
    // entry with two lines matches only when those lines follow each other directly.
    for (const char *line :
         {"[veskd] Table cache search for t:shop\n", "[veskd] Loading cache entry 0 (shop:t)\n",
          "[veskd] Found cache entry at 0\n", "[veskd] popBlankPos() : Using hole at 0 in t\n",
          "[veskd] writeRow() : append to t\n", "[veskd] writeRow() : write at row 0 of t\n",
          // A field receives its one value; nothing is released on the way.
          "[veskd]   --> veskAddFieldValue()\n[veskd]   <-- veskAddFieldValue()\n",
          "[veskd] readRow() : 2 of t - No Such Row \n",
          "[veskd] Clearing cache entry 0 (shop:t)\n",
          "[veskd] Found 0 leaked blocks of which 0 where malloc() blocks\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

// A first server makes t with the ids 1 to 3 (deleting 2 when asked) and
// stops; `second` then starts on its files, all but `leaveOut`.
void startOnFilesOfFirstRun(Shop &second, bool deleteTwo, const std::string &leaveOut) {
    // The files are held in memory because the first server and its Shop are gone before the
    // second one starts.
    std::vector<std::pair<std::string, std::string>> saved;
    {
        Shop first;
        ASSERT_TRUE(first.start());
        ASSERT_EQ(first.q(CREATE_T), "1:\n");
        for (int id = 1; id <= 3; id++)
            ASSERT_EQ(first.q("insert into t (id, name) values (" + std::to_string(id) + ", 'n')"),
                      "1:\n");
        if (deleteTwo) {
            // This leaves a hole at row 1, between ids 1 and 3, and its position travels to the
            // second server in t.stk.
            ASSERT_EQ(first.q("delete from t where id = 2"), "1:\n");
        }
        // The files are read only after the server has ended, when it can no longer change them.
        first.server.stop();
        for (const std::string &f : files(first.dir))
            if (f != leaveOut)
                saved.emplace_back(f, first.file(f));
    }
    // start() has to come before the copying, since it sets second.dir. The second server is
    // therefore already running when the files appear, and finds them when a statement first names
    // t.
    ASSERT_TRUE(second.start());
    for (const auto &[name, bytes] : saved)
        vesktest::write_file(second.dir + name, bytes, 0600);
}

TEST(StorageWire, FilesWrittenByOneRunAreReadByTheNext) {
    Shop second;
    // An ASSERT inside the helper only returns from the helper. This wrapper makes such a failure
    // end the test too, which would otherwise go on with a half-prepared server.
    ASSERT_NO_FATAL_FAILURE(startOnFilesOfFirstRun(second, true, ""));

    EXPECT_EQ(second.q(CREATE_T), "-1:Table \"t\" exists\n");
    EXPECT_EQ(second.q("insert into t (id, name) values (3, 'dup')"),
              "-1:Non unique key value in field 'id'\n");
    // Id 2 is free again after the delete in the first run, and the new row must go to the hole
    // recorded by that run. Without the hole it would be appended and t.dat would hold four
    // records.
    EXPECT_EQ(second.q("insert into t (id, name) values (2, 'back')"), "1:\n");
    EXPECT_EQ(second.q("update t set price = 1.5 where id = 3"), "1:\n");
    std::string dat = second.file("t.dat");
    ASSERT_EQ(dat.size(), 3 * RECORD);
    // Twelve bytes cover the active byte, the five of id and the first six of name, so the text
    // ends after one of the two padding bytes of "back".
    EXPECT_EQ(hex(dat.substr(RECORD, 12)), "01"
                                           "0102000000"
                                           "016261636b00");
    // Price starts at byte 13 of a record, after 1 + 5 + 7 bytes. Id 3 is in row 2, and 1.5 is
    // stored low byte first behind its has-value byte.
    EXPECT_EQ(hex(dat.substr(2 * RECORD + 13)), "01000000000000f83f");
    EXPECT_EQ(second.file("t.stk"), "");
    second.server.stop();
}

// A keyed table whose key file went missing still answers by scanning, as a
// keyless table, but no statement may write it: its keys could not be kept.
TEST(StorageWire, KeyedTableWithoutItsKeyFileReadsKeyless) {
    Shop s;
    ASSERT_NO_FATAL_FAILURE(startOnFilesOfFirstRun(s, false, "t.key"));
    // A field description is a run of length-prefixed items: table t, name id, type 1, length 4,
    // then Y for not null and N for primary key. Id was created as the key, so the N shows that
    // the table is treated as keyless.
    const std::string id = "1:t2:id1:11:41:Y1:N";
    EXPECT_EQ(s.c.query("select id, name from t where id = 2"),
              (std::vector<std::string>{"1:2:\n", "1:21:n\n", "-100:\n", id,
                                        "1:t4:name1:21:61:Y1:N", "-100:\n"}));
    EXPECT_EQ(s.c.list(CMD_FIELD_LIST, "t"),
              (std::vector<std::string>{id, "1:t4:name1:21:61:Y1:N", "1:t5:price1:31:81:N1:N",
                                        "-100:\n"}));
    // The bytes are kept to prove that the three refused writes changed nothing, not even partly.
    const std::string dat = s.file("t.dat");
    for (const char *sql : {"insert into t (id, name) values (4, 'x')",
                            "update t set name = 'y' where id = 1", "delete from t where id = 3"})
        EXPECT_EQ(s.q(sql), "-1:Couldn't open key file for t\n") << sql;
    EXPECT_EQ(s.file("t.dat"), dat);
    EXPECT_EQ(files(s.dir).count("t.key"), 0u);
    s.server.stop();
}

// Values that once slipped past the key or the literal rules: -0.0 is the
// key 0.0, and an int literal beyond 32 bits keeps its value in a REAL field
// (an INT field still takes the nearest limit).
TEST(StorageWire, RealKeysAndWideLiterals) {
    Shop s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.q("create table r (id real primary key, v int)"), "1:\n");
    EXPECT_EQ(s.q("insert into r (id, v) values (0.0, 1)"), "1:\n");
    EXPECT_EQ(s.q("insert into r (id, v) values (-0.0, 2)"),
              "-1:Non unique key value in field 'id'\n");
    // A select is answered with the number of columns, the rows, an end mark, the column
    // descriptions and a second end mark.
    const std::vector<std::string> one = {"1:1:\n", "1:1\n", "-100:\n", "1:r1:v1:11:41:N1:N",
                                          "-100:\n"};
    for (const char *sql : {"select v from r where id = 0", "select v from r where id = -0.0",
                            "select v from r where id = 0 and v > 0"})
        EXPECT_EQ(s.c.query(sql), one) << sql;

    ASSERT_EQ(s.q("create table w (x real, n int)"), "1:\n");
    EXPECT_EQ(s.q("insert into w (x, n) values (12345678901234567890, 12345678901234567890)"),
              "1:\n");
    // The double nearest to the literal is 12345678901234567168, printed with six decimals as 27
    // characters. The INT field holds the 32-bit maximum instead.
    const std::vector<std::string> wide = {"1:2:\n",
                                           "27:12345678901234567168.00000010:2147483647\n",
                                           "-100:\n",
                                           "1:w1:x1:31:81:N1:N",
                                           "1:w1:n1:11:41:N1:N",
                                           "-100:\n"};
    EXPECT_EQ(s.c.query("select x, n from w"), wide);
    EXPECT_EQ(s.c.query("select x, n from w where x = 12345678901234567890"), wide);

    // In a condition too the literal is itself, not the limit it would be
    // clamped to, which is the x of the row with n 2.
    for (const char *sql : {"insert into w (x, n) values (3000000000, 1)",
                            "insert into w (x, n) values (2147483647, 2)",
                            "insert into w (x, n) values (2147483648, 3)"})
        ASSERT_EQ(s.q(sql), "1:\n") << sql;
    // Wraps the expected rows in the fixed parts of the answer to "select n from w", so that the
    // cases below list just the rows.
    auto ns = [](std::vector<std::string> rows) {
        rows.insert(rows.begin(), "1:1:\n");
        rows.insert(rows.end(), {"-100:\n", "1:w1:n1:11:41:N1:N", "-100:\n"});
        return rows;
    };
    // If 2147483648 were clamped to 2147483647, the second query would also return the row with n
    // 3 and the delete would remove it. The delete comes last because it takes away rows the
    // selects need.
    const struct {
        std::string sql;
        std::vector<std::string> answer;
    } conditions[] = {
        {"select n from w where x = 3000000000", ns({"1:1\n"})},
        {"select n from w where x > 2147483648", ns({"10:2147483647\n", "1:1\n"})},
        {"delete from w where x > 2147483648", {"1:\n"}},
    };
    for (const auto &c : conditions)
        EXPECT_EQ(s.c.query(c.sql), c.answer) << c.sql;
    EXPECT_EQ(s.c.query("select n from w"), ns({"1:2\n", "1:3\n"}));
    s.server.stop();
}

TEST(StorageWire, DamagedDefinitionIsAnErrorReplyAndTheServerStaysUp) {
    Shop s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.q(CREATE_T), "1:\n");
    std::string def = s.file("t.def");
    // Definitions are 64 bytes each, so this is byte 44 of the one for name. The types in use are
    // 1, 2 and 3.
    def[64 + 44] = 9; // the second field's type
    vesktest::write_file(s.dir + "t.def", def, 0600);
    EXPECT_EQ(s.q("insert into t (id, name) values (1, 'x')"),
              "-1:Couldn't read table definition for t\n");
    // Thirty bytes are less than one 64-byte definition, so not even the first field can be read.
    vesktest::write_file(s.dir + "t.def", def.substr(0, 30), 0600);
    EXPECT_EQ(s.q("delete from t"), "-1:Couldn't read table definition for t\n");
    EXPECT_EQ(s.q("create table u (a int)"), "1:\n");
    EXPECT_EQ(s.q("insert into u (a) values (7)"), "1:\n");
    // One INT field makes a 6-byte record: active, has-value, then 7 low byte first. A damaged t
    // must not keep another table from being created and filled.
    EXPECT_EQ(hex(s.file("u.dat")), "010107000000");
    EXPECT_TRUE(s.server.running());
    s.server.stop();
}

} // namespace
