// SELECT against the real veskd: the exact reply stream for projections,
// conditions, DISTINCT, ORDER BY and joins, where errors fall in that stream,
// joins under a full table cache, no temporary row file left behind, and the
// writes and reads an answer costs.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/tcp.h> // the tcp_info of the running kernel
#include <netinet/in.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

using Packets = std::vector<std::string>;

// A field packet: table, name, type digit, length, NOT NULL and key letters.
std::string field(const std::string &table, const std::string &name, int type, int length,
                  char notNull, char key) {
    std::string len = std::to_string(length);
    return std::to_string(table.size()) + ":" + table + std::to_string(name.size()) + ":" + name +
           "1:" + std::to_string(type) + std::to_string(len.size()) + ":" + len + "1:" + notNull +
           "1:" + key;
}

// A whole result: header, rows (given without their newline), end, fields, end.
Packets result(const Packets &rows, const Packets &fields) {
    Packets p{"1:" + std::to_string(fields.size()) + ":\n"};
    for (const std::string &r : rows)
        p.push_back(r + "\n");
    p.push_back("-100:\n");
    p.insert(p.end(), fields.begin(), fields.end());
    p.push_back("-100:\n");
    return p;
}

std::string error(const std::string &text) {
    return "-1:" + text + "\n";
}

// Row files of temporary tables that still exist anywhere under /tmp (the
// sandbox gives the test and its server a /tmp of their own).
std::vector<std::string> tmpRowFiles(const std::string &dir = "/tmp", int depth = 0) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR && depth < 1 && name.rfind("veskd.", 0) == 0) {
            for (const std::string &f : tmpRowFiles(path, depth + 1))
                found.push_back(f);
        } else if (depth == 1 || (name.size() > 4 && name.substr(name.size() - 4) == ".dat")) {
            found.push_back(path);
        }
    }
    closedir(d);
    return found;
}

// The data segments a TCP connection has received so far. On loopback a
// write smaller than the segment size leaves as one segment, and writes that
// follow an unacknowledged one wait and leave as another: an answer that
// arrives as one segment left the server in one write.
uint32_t segmentsIn(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_data_segs_in;
}

// The read or write calls of a process so far, as /proc/<pid>/io counts
// them ("syscr:" reads of files, not of sockets; "syscw:" writes of both).
long ioCalls(pid_t pid, const std::string &which) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = -1;
    while (io >> key >> value)
        if (key == which)
            return value;
    return -1;
}

long fileReads(pid_t pid) {
    return ioCalls(pid, "syscr:");
}

void run(VeskConn &c, const std::vector<std::string> &sql) {
    for (const std::string &s : sql)
        ASSERT_EQ(c.request(CMD_QUERY, s), "1:\n") << s;
}

// Rows in file order: (id, x, name, r). x and name have NULLs, and name
// has an empty text beside a NULL.
const std::vector<std::string> tableT = {
    "CREATE TABLE t (id INT PRIMARY KEY, x INT, name CHAR(4), r REAL NOT NULL)",
    "INSERT INTO t (id, x, name, r) VALUES (1, 1, 'p', 1.5)",
    "INSERT INTO t (id, x, name, r) VALUES (2, 0, 'q', 2)",
    "INSERT INTO t (id, x, name, r) VALUES (3, 1, 'r', 0.25)",
    "INSERT INTO t (id, x, name, r) VALUES (4, NULL, NULL, -1)",
    "INSERT INTO t (id, x, name, r) VALUES (5, NULL, '', 3)",
    "INSERT INTO t (id, x, name, r) VALUES (6, 0, 'q', 2.5)",
    // A pattern in the row itself: the third row's is not a valid one.
    "CREATE TABLE lk (id INT, s CHAR(8), pat CHAR(8))",
    "INSERT INTO lk (id, s, pat) VALUES (1, 'ab', 'a%')",
    "INSERT INTO lk (id, s, pat) VALUES (2, 'xy', 'z%')",
    "INSERT INTO lk (id, s, pat) VALUES (3, 'cd', 'c(')",
    "INSERT INTO lk (id, s, pat) VALUES (4, 'cd', 'c%')",
};

const std::vector<std::string> joinTablesSql = {
    "CREATE TABLE a (id INT PRIMARY KEY, k INT)",
    "INSERT INTO a (id, k) VALUES (1, 1)",
    "INSERT INTO a (id, k) VALUES (2, 2)",
    "INSERT INTO a (id, k) VALUES (3, 1)",
    "CREATE TABLE b (id INT, v CHAR(4) NOT NULL, k INT)",
    "INSERT INTO b (id, v, k) VALUES (2, 'x', 2)",
    "INSERT INTO b (id, v, k) VALUES (1, 'y', 1)",
    "INSERT INTO b (id, v, k) VALUES (1, 'z', 2)",
    "CREATE TABLE c (id INT, w INT)",
    "INSERT INTO c (id, w) VALUES (1, 10)",
    "INSERT INTO c (id, w) VALUES (2, 20)",
    "CREATE TABLE e (id INT)",
    // Each fits a read-ahead window; a row of both would not.
    "CREATE TABLE wa (s CHAR(200000))",
    "CREATE TABLE wb (s CHAR(200000))",
};

// 200 rows of 2012 bytes: more than the 130 records a read-ahead window
// holds, and a result of over 400 KB. Rows 1 and 150 have k = 1.
constexpr int WIDE_ROWS = 200;

std::vector<std::string> wideTable() {
    std::vector<std::string> sql = {"CREATE TABLE w (id INT, k INT, pad CHAR(2000))"};
    const std::string pad(2000, 'x');
    for (int i = 1; i <= WIDE_ROWS; i++)
        sql.push_back("INSERT INTO w (id, k, pad) VALUES (" + std::to_string(i) + ", " +
                      (i == 1 || i == 150 ? "1" : "0") + ", '" + pad + "')");
    return sql;
}

struct SelectCase {
    std::string sql;
    Packets reply;
};

const std::string tId = field("t", "id", 1, 4, 'Y', 'Y');
const std::string tX = field("t", "x", 1, 4, 'N', 'N');
const std::string tName = field("t", "name", 2, 4, 'N', 'N');
const std::string tR = field("t", "r", 3, 8, 'Y', 'N');
// Read back from a temporary table, which keeps no flags of the source.
const std::string tIdTmp = field("t", "id", 1, 4, 'N', 'N');
const std::string tRTmp = field("t", "r", 3, 8, 'N', 'N');

Packets ids(const Packets &numbers) {
    Packets rows;
    for (const std::string &n : numbers)
        rows.push_back(std::to_string(n.size()) + ":" + n);
    return result(rows, {tId});
}

const std::vector<SelectCase> &oneTableCases() {
    static const std::vector<SelectCase> cases = {
        {"SELECT name, id FROM t",
         result({"1:p1:1", "1:q1:2", "1:r1:3", "0:1:4", "0:1:5", "1:q1:6"}, {tName, tId})},
        {"SELECT * FROM t",
         result({"1:11:11:p8:1.500000", "1:21:01:q8:2.000000", "1:31:11:r8:0.250000",
                 "1:40:0:9:-1.000000", "1:50:0:8:3.000000", "1:61:01:q8:2.500000"},
                {tId, tX, tName, tR})},
        {"SELECT *, t.id FROM t WHERE id = 2",
         result({"1:21:01:q8:2.0000001:2"}, {tId, tX, tName, tR, tId})},
        // Integers, NULL as the right side and a NULL read as 0 by a literal.
        {"SELECT id FROM t WHERE x = 1", ids({"1", "3"})},
        {"SELECT id FROM t WHERE x < 1", ids({"2", "4", "5", "6"})},
        {"SELECT id FROM t WHERE x <> 0", ids({"1", "3"})},
        {"SELECT id FROM t WHERE x >= 1", ids({"1", "3"})},
        {"SELECT id FROM t WHERE x = NULL", ids({"4", "5"})},
        {"SELECT id FROM t WHERE x <> NULL", ids({"1", "2", "3", "6"})},
        {"SELECT id FROM t WHERE x < NULL", ids({})},
        {"SELECT id FROM t WHERE x >= NULL", ids({"1", "2", "3", "4", "5", "6"})},
        // Texts and reals (an int literal against a REAL field).
        {"SELECT id FROM t WHERE name > 'p'", ids({"2", "3", "6"})},
        {"SELECT id FROM t WHERE name <= 'p'", ids({"1", "4", "5"})},
        {"SELECT id FROM t WHERE r > 2", ids({"5", "6"})},
        {"SELECT id FROM t WHERE r <= 0.25", ids({"3", "4"})},
        {"SELECT id FROM t WHERE name LIKE '_'", ids({"1", "2", "3", "6"})},
        {"SELECT id FROM t WHERE name NOT LIKE 'q%'", ids({"1", "3", "4", "5"})},
        {"SELECT id FROM t WHERE name LIKE 'P'", ids({})},
        // Left to right without precedence: (x = 1 OR id = 2) AND name = 'q'.
        {"SELECT id FROM t WHERE x = 1 OR id = 2 AND name = 'q'", ids({"2"})},
        {"SELECT id FROM t WHERE x = id", ids({"1"})},
        // The key file and a scan find the same row.
        {"SELECT id FROM t WHERE id = 3", ids({"3"})},
        {"SELECT id FROM t WHERE id = 3 AND x = 1", ids({"3"})},
        {"SELECT id FROM t WHERE id = 99", ids({})},
        // DISTINCT: NULL equals NULL, and differs from 0 and from ''.
        {"SELECT DISTINCT x FROM t", result({"1:1", "1:0", "0:"}, {tX})},
        {"SELECT DISTINCT x, name FROM t",
         result({"1:11:p", "1:01:q", "1:11:r", "0:0:", "0:0:"}, {tX, tName})},
        {"SELECT DISTINCT x FROM t ORDER BY x", result({"0:", "1:0", "1:1"}, {tX})},
        // Ties come out from the last source row up, in both directions; a
        // NULL orders as 0.
        {"SELECT id, x FROM t ORDER BY x",
         result({"1:61:0", "1:50:", "1:40:", "1:21:0", "1:31:1", "1:11:1"}, {tIdTmp, tX})},
        {"SELECT id, x FROM t ORDER BY x DESC",
         result({"1:31:1", "1:11:1", "1:61:0", "1:50:", "1:40:", "1:21:0"}, {tIdTmp, tX})},
        {"SELECT x, name FROM t WHERE id < 4 ORDER BY x",
         result({"1:01:q", "1:11:r", "1:11:p"}, {tX, tName})},
        {"SELECT x, name FROM t WHERE id < 4 ORDER BY x DESC",
         result({"1:11:r", "1:11:p", "1:01:q"}, {tX, tName})},
        {"SELECT id, x, name FROM t ORDER BY x, name DESC",
         result({"1:61:01:q", "1:21:01:q", "1:50:0:", "1:40:0:", "1:31:11:r", "1:11:11:p"},
                {tIdTmp, tX, tName})},
        {"SELECT r FROM t ORDER BY r DESC", result({"8:3.000000", "8:2.500000", "8:2.000000",
                                                    "8:1.500000", "8:0.250000", "9:-1.000000"},
                                                   {tRTmp})},
        // Refused before the header.
        {"SELECT x FROM t ORDER BY name", {error("Unknown field in order clause \"name\"")}},
        {"SELECT u.x FROM t", {error("Reference to un-selected table \"u\"")}},
        {"SELECT nosuch FROM t", {error("Unknown field \"t.nosuch\"")}},
        {"SELECT x FROM nosuch", {error("Couldn't read table definition for nosuch")}},
        {"SELECT x FROM t WHERE nosuch = 1", {error("Unknown field in where clause \"nosuch\"")}},
        {"SELECT DISTINCT id FROM t WHERE name LIKE '('",
         {error("Evaluation of LIKE clause failed")}},
        {"SELECT id FROM t ORDER BY id WHERE x = 1", {error("parse error near \"where\"")}},
        // A row that fails after the header: the rows before it, then the
        // error, and no end marker.
        {"SELECT id FROM t WHERE x = name", {"1:1:\n", error("Bad type for comparison of 'x'")}},
        {"SELECT id FROM lk WHERE s LIKE pat",
         {"1:1:\n", "1:1\n", error("Evaluation of LIKE clause failed")}},
    };
    return cases;
}

// a is driven unless a condition can filter b alone; the field letters show
// which side was the outer one (its flags are cleared in the joined table).
const std::string aId = field("a", "id", 1, 4, 'N', 'N');
const std::string aIdKey = field("a", "id", 1, 4, 'Y', 'Y');
const std::string bV = field("a", "v", 2, 4, 'Y', 'N');
const std::string bVOuter = field("a", "v", 2, 4, 'N', 'N');
const std::string cW = field("a", "w", 1, 4, 'N', 'N');

const std::vector<SelectCase> &joinCases() {
    static const std::vector<SelectCase> cases = {
        {"SELECT a.id, b.v FROM a, b WHERE a.id = b.id",
         result({"1:11:y", "1:11:z", "1:21:x"}, {aId, bV})},
        {"SELECT a.id, b.v FROM a, b WHERE b.k = 2 AND a.id = b.id",
         result({"1:21:x", "1:11:z"}, {aIdKey, bVOuter})},
        {"SELECT a.id, b.v FROM a, b WHERE a.k = 1 AND b.k = 2 AND a.id = b.id",
         result({"1:11:z"}, {aId, bV})},
        {"SELECT a.id, b.v FROM a, b WHERE a.k = 2 OR b.v = 'y'",
         result({"1:11:y", "1:21:x", "1:21:y", "1:21:z", "1:31:y"}, {aId, bV})},
        {"SELECT b.v, a.id FROM b, a WHERE a.id = b.id AND a.k = 2",
         result({"1:x1:2"}, {field("b", "v", 2, 4, 'Y', 'N'), field("b", "id", 1, 4, 'N', 'N')})},
        {"SELECT a.id, b.v, c.w FROM a, b, c WHERE a.id = b.id AND c.id = a.id",
         result({"1:11:y2:10", "1:11:z2:10", "1:21:x2:20"}, {aId, bVOuter, cW})},
        // With an OR the list is applied only once every table is in, so no
        // triple that matches the other side of the OR is lost early.
        {"SELECT a.id, c.w FROM a, b, c WHERE a.k = 2 OR c.w = 10",
         result({"1:12:10", "1:12:10", "1:12:10", "1:22:10", "1:22:20", "1:22:10", "1:22:20",
                 "1:22:10", "1:22:20", "1:32:10", "1:32:10", "1:32:10"},
                {aId, cW})},
        // c alone can filter in the second step, so it drives it; the earlier
        // result is the inner side and keeps its letters.
        {"SELECT a.id, b.v, c.w FROM a, b, c WHERE c.w = 20 AND a.id = b.id AND a.id = c.id",
         result({"1:21:x2:20"}, {aId, bV, cW})},
        // a.k = c.id waits for the step that brings c in.
        {"SELECT a.id, c.w FROM a, b, c WHERE a.k = c.id AND b.v = 'x'",
         result({"1:12:10", "1:22:20", "1:32:10"}, {aId, cW})},
        {"SELECT DISTINCT a.k FROM a, b WHERE a.id = b.id ORDER BY a.k",
         result({"1:1", "1:2"}, {field("a", "k", 1, 4, 'N', 'N')})},
        {"SELECT a.id, e.id FROM a, e", result({}, {aId, aId})},
        {"SELECT a.id, e.id FROM e, a",
         result({}, {field("e", "id", 1, 4, 'Y', 'Y'), field("e", "id", 1, 4, 'N', 'N')})},
        // Every refusal of a join comes before the header.
        {"SELECT * FROM a, b", {error("Unqualified field \"*\" in join")}},
        {"SELECT id FROM a, b", {error("Unqualified field \"id\" in join")}},
        {"SELECT a.id FROM a, b WHERE k = 1", {error("Unqualified field \"k\" in join")}},
        {"SELECT a.id FROM a, b WHERE a.k = k", {error("Unqualified field \"k\" in join")}},
        {"SELECT a.id FROM a, b WHERE c.k = 1", {error("Reference to un-selected table \"c\"")}},
        {"SELECT c.id FROM a, b", {error("Reference to un-selected table \"c\"")}},
        {"SELECT a.id FROM a, b WHERE a.id = b.nosuch", {error("Unknown field 'b.nosuch'")}},
        {"SELECT a.id FROM a, b WHERE a.id = b.nosuch OR a.k = 1",
         {error("Unknown field 'b.nosuch'")}},
        {"SELECT a.id FROM a, e WHERE a.id = e.nosuch OR a.k = 1",
         {error("Unknown field 'e.nosuch'")}},
        {"SELECT a.id FROM a, b ORDER BY id", {error("Unknown field in order clause \"id\"")}},
        {"SELECT a.id FROM a, nosuch", {error("Couldn't read table definition for nosuch")}},
        {"SELECT a.id FROM a, b WHERE a.id LIKE 'x'", {error("Bad type for comparison of 'id'")}},
        {"SELECT a.id FROM a, b WHERE b.v LIKE '(' AND a.id = b.id",
         {error("Evaluation of LIKE clause failed")}},
        {"SELECT wa.s FROM wa, wb", {error("Joined row too long for a temporary table")}},
    };
    return cases;
}

class SelectWire : public ::testing::Test {
  protected:
    Veskd server{VESKD_BIN};
    VeskConn c;

    void start(const std::vector<std::string> &setup, const VeskdOptions &opts = VeskdOptions()) {
        VeskdOptions o = opts;
        ASSERT_TRUE(server.start(o.db("shop")));
        c = server.login();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        run(c, setup);
    }

    void expectCases(const std::vector<SelectCase> &cases) {
        for (const SelectCase &sc : cases) {
            EXPECT_EQ(c.query(sc.sql), sc.reply) << sc.sql;
            // Nothing more is on the way, and the connection goes on.
            EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n") << "after " << sc.sql;
            EXPECT_EQ(tmpRowFiles(), std::vector<std::string>{}) << "after " << sc.sql;
        }
    }

    // Temporary row files left once the last statement has ended: the
    // server answers the next request only after the statement before it
    // cleaned up, while its last packet may arrive before that.
    std::vector<std::string> leftAfterStatement() {
        EXPECT_EQ(c.request(99), "-1:Unknown command\n");
        return tmpRowFiles();
    }

    // The server's own leak report at shutdown.
    void expectNoLeaks() {
        c.close();
        int status = server.stop(SIGINT);
        ASSERT_TRUE(WIFEXITED(status));
        std::string out = server.out();
        EXPECT_NE(out.find("Found 0 leaked blocks"), std::string::npos)
            << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        EXPECT_EQ(out.find("Muliple deallocation"), std::string::npos);
        EXPECT_EQ(tmpRowFiles(), std::vector<std::string>{});
    }
};

TEST_F(SelectWire, OneTable) {
    start(tableT, VeskdOptions().debug_words("malloc"));
    expectCases(oneTableCases());
    // A repeated statement sees the same rows: nothing it did stayed behind.
    expectCases({oneTableCases()[1]});
    expectNoLeaks();
}

// Without debug words DISTINCT and ORDER BY hash and sort in memory: the
// same answers, the ties in the same order.
TEST_F(SelectWire, OneTableOrderedInMemory) {
    start(tableT);
    expectCases(oneTableCases());
}

TEST_F(SelectWire, Joins) {
    start(joinTablesSql, VeskdOptions().debug_words("malloc"));
    expectCases(joinCases());
    expectNoLeaks();
}

// The packets of one answer leave together: a result of many packets, a
// listing, an error after the header's checks each reach the client in one
// write. A table that fits one read-ahead window costs one read, however
// few rows it has: the short read is the end of the file.
TEST_F(SelectWire, AnswersLeaveInOneWriteAndSmallTablesInOneRead) {
    std::vector<std::string> setup = tableT;
    setup.insert(setup.end(), {"CREATE TABLE one (id INT)", "INSERT INTO one (id) VALUES (7)",
                               "CREATE TABLE none (id INT)"});
    start(setup);
    VeskConn tcp = server.login(true);
    ASSERT_TRUE(tcp.ok());
    ASSERT_EQ(tcp.request(CMD_INIT_DB, "shop"), "1:\n");
    struct Ask {
        const char *what;
        std::function<std::vector<std::string>()> ask;
        size_t packets;
    };
    const std::vector<Ask> asks = {
        {"rows", [&] { return tcp.query("SELECT id, x, name, r FROM t"); }, 6 + 7},
        {"ordered", [&] { return tcp.query("SELECT id, x FROM t ORDER BY x"); }, 6 + 5},
        {"no row", [&] { return tcp.query("SELECT id FROM t WHERE id = 9"); }, 4},
        {"error", [&] { return tcp.query("SELECT id FROM nosuch"); }, 1},
        {"table list", [&] { return tcp.list(CMD_TABLE_LIST); }, 5},
        {"field list", [&] { return tcp.list(CMD_FIELD_LIST, "t"); }, 5},
    };
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.what);
        uint32_t before = segmentsIn(tcp.fd());
        EXPECT_EQ(a.ask().size(), a.packets);
        EXPECT_EQ(segmentsIn(tcp.fd()) - before, 1u);
    }
    for (const char *table : {"one", "none", "t"}) {
        SCOPED_TRACE(table);
        const std::string sql = std::string("SELECT id FROM ") + table;
        ASSERT_GT(c.query(sql).size(), 1u); // the table is cached from here on
        long before = fileReads(server.pid());
        ASSERT_GE(before, 0);
        ASSERT_GT(c.query(sql).size(), 1u);
        EXPECT_EQ(fileReads(server.pid()) - before, 1);
    }
}

// DISTINCT and ORDER BY of many rows write their temporary tables a great
// many rows at a time, not a row per write.
TEST_F(SelectWire, OrderedRowsCostFewWrites) {
    std::vector<std::string> setup = {"CREATE TABLE m (id INT, g INT)"};
    constexpr int ROWS = 500;
    for (int i = 0; i < ROWS; i++)
        setup.push_back("INSERT INTO m (id, g) VALUES (" + std::to_string(i) + ", " +
                        std::to_string(i % 7) + ")");
    start(setup);
    // Each answer: its header, the rows, an end, a field packet and an end.
    const std::vector<std::pair<const char *, size_t>> asks = {
        {"SELECT id FROM m ORDER BY id DESC", ROWS},
        {"SELECT DISTINCT g FROM m", 7},
        {"SELECT DISTINCT id FROM m ORDER BY id", ROWS},
    };
    for (const auto &[sql, rows] : asks) {
        SCOPED_TRACE(sql);
        long before = ioCalls(server.pid(), "syscw:");
        ASSERT_GE(before, 0);
        ASSERT_EQ(c.query(sql).size(), rows + 4);
        EXPECT_LT(ioCalls(server.pid(), "syscw:") - before, 20);
    }
    EXPECT_EQ(c.query("SELECT DISTINCT g FROM m ORDER BY g DESC"),
              result({"1:6", "1:5", "1:4", "1:3", "1:2", "1:1", "1:0"},
                     {field("m", "g", 1, 4, 'N', 'N')}));
}

// Under the words whose lines the passes print, the passes order the rows
// and print them; the rows and their order are those of the sort in memory.
TEST(SelectWirePasses, RunUnderTheirDebugWords) {
    const std::string tx = field("t", "x", 1, 4, 'N', 'N');
    const std::string ty = field("t", "y", 2, 1, 'N', 'N');
    const std::vector<SelectCase> cases = {
        {"SELECT x, y FROM t ORDER BY x", result({"1:01:q", "1:11:r", "1:11:p"}, {tx, ty})},
        {"SELECT x, y FROM t ORDER BY x DESC", result({"1:11:r", "1:11:p", "1:01:q"}, {tx, ty})},
        {"SELECT DISTINCT x FROM t ORDER BY x DESC", result({"1:1", "1:0"}, {tx})},
    };
    // The first pass takes row 1, (0,'q'), and deletes it in the stripped table.
    for (const auto &[words, line] : {std::pair{"", ""}, std::pair{"trace", "--> compareRows()\n"},
                                      std::pair{"access", "deleteRow() : row 1 of '"}}) {
        SCOPED_TRACE(words);
        Veskd server{VESKD_BIN};
        ASSERT_TRUE(server.start(VeskdOptions().db("shop").debug_words(words)));
        VeskConn c = server.login();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
        run(c, {"CREATE TABLE t (x INT, y CHAR(1))", "INSERT INTO t (x, y) VALUES (1, 'p')",
                "INSERT INTO t (x, y) VALUES (0, 'q')", "INSERT INTO t (x, y) VALUES (1, 'r')"});
        for (const SelectCase &sc : cases) {
            size_t logStart = server.out().size();
            EXPECT_EQ(c.query(sc.sql), sc.reply) << sc.sql;
            EXPECT_NE(server.out().find(line, logStart), std::string::npos) << sc.sql;
        }
    }
}

// A table joined with itself shares one read-ahead window between the two
// sides; with more rows than the window holds every pair must still appear.
TEST_F(SelectWire, SelfJoinBeyondOneWindow) {
    start(wideTable());
    Packets rowsOut;
    for (const char *id : {"1:1", "3:150"})
        for (int i = 0; i < WIDE_ROWS; i++)
            rowsOut.push_back(id);
    EXPECT_EQ(c.query("SELECT w.id FROM w, w WHERE w.k = 1"),
              result(rowsOut, {field("w", "id", 1, 4, 'N', 'N')}));
    EXPECT_EQ(leftAfterStatement(), std::vector<std::string>{});
}

// A client that leaves in the middle of a result larger than the socket can
// buffer costs only itself: the statement ends, its temporary tables go, and
// the other clients are served on.
TEST_F(SelectWire, ClientLeavingMidResult) {
    start(wideTable());
    VeskConn gone = server.login();
    ASSERT_TRUE(gone.ok());
    ASSERT_EQ(gone.request(CMD_INIT_DB, "shop"), "1:\n");
    ASSERT_TRUE(gone.send_packet("3:SELECT DISTINCT id, pad FROM w ORDER BY id DESC\n"));
    ASSERT_EQ(gone.recv_packet(), "1:2:\n");
    gone.close();
    EXPECT_EQ(c.query("SELECT id FROM w WHERE id = 7"),
              result({"1:7"}, {field("w", "id", 1, 4, 'N', 'N')}));
    EXPECT_EQ(tmpRowFiles(), std::vector<std::string>{});
    EXPECT_TRUE(server.running());
}

// Every cache entry aged 1 with the join's first table in entry 0: a plain
// search for the second table would pick entry 0 (the lowest index of the
// largest age) and so evict the first table while the join reads it.
TEST_F(SelectWire, JoinUnderAFullCacheKeepsItsFirstTable) {
    std::vector<std::string> setup = joinTablesSql;
    for (int i = 1; i <= 7; i++)
        setup.push_back("CREATE TABLE f" + std::to_string(i) + " (n INT)");
    start(setup, VeskdOptions().debug_words("cache"));
    // The setup left a in entry 0; touching it after every load keeps it
    // there while f1..f7 take the other entries, b and c going first.
    auto touchA = [&] { ASSERT_EQ(c.query("SELECT k FROM a WHERE id = 1").size(), 5u); };
    for (int i = 1; i <= 7; i++) {
        touchA();
        run(c, {"INSERT INTO f" + std::to_string(i) + " (n) VALUES (1)"});
    }
    touchA();
    // Entries 7 down to 1 hold f5..f1, f7, f6: a hit leaves the later
    // entries' ages alone, so hits from the top down age them all to 1.
    for (int i : {5, 4, 3, 2, 1, 7, 6})
        ASSERT_EQ(c.query("SELECT n FROM f" + std::to_string(i)).size(), 5u);
    size_t logStart = server.out().size();
    EXPECT_EQ(c.query("SELECT a.id, b.v FROM a, b WHERE a.id = b.id"),
              result({"1:11:y", "1:11:z", "1:21:x"}, {aId, bV}));
    std::string log = server.out().substr(logStart);
    size_t search = log.find("Table cache search for b:shop\n");
    ASSERT_NE(search, std::string::npos) << log;
    EXPECT_NE(log.find("Cache entry 0 = a:shop, age = 1\n", search), std::string::npos) << log;
    EXPECT_NE(log.find("Cache entry 7 = f5:shop, age = 1\n", search), std::string::npos) << log;
    EXPECT_NE(log.find("Removing cache entry 1 (shop:f6)", search), std::string::npos) << log;
    EXPECT_EQ(leftAfterStatement(), std::vector<std::string>{});
}

// FROM may name more tables than the cache holds: each join step keeps only
// its two sides.
TEST_F(SelectWire, JoinsOfMoreTablesThanTheCacheHolds) {
    std::vector<std::string> setup;
    for (int i = 1; i <= 12; i++) {
        std::string t = "j" + std::to_string(i);
        setup.push_back("CREATE TABLE " + t + " (n INT)");
        setup.push_back("INSERT INTO " + t + " (n) VALUES (1)");
    }
    setup.push_back("INSERT INTO j1 (n) VALUES (2)");
    start(setup);
    std::vector<SelectCase> cases;
    for (int count : {9, 10, 12}) {
        std::string from = "j1";
        for (int i = 2; i <= count; i++)
            from += ", j" + std::to_string(i);
        std::string last = "j" + std::to_string(count);
        cases.push_back(
            {"SELECT j1.n, " + last + ".n FROM " + from + " WHERE j2.n = " + last + ".n",
             result({"1:11:1", "1:21:1"},
                    {field("j1", "n", 1, 4, 'N', 'N'), field("j1", "n", 1, 4, 'N', 'N')})});
    }
    expectCases(cases);
}

} // namespace
