// An omra client through the real vsk_tevsrv to the real veskd: statements
// of every kind, a describe and a fetch through a whole result, as the
// user the client logged in as.
#include "omra_harness.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sys/stat.h>

using namespace omratest;

namespace {

// The closing NUL belongs to the body and is counted in its length: "connect shop" has 12
// characters and goes out as 13.
Request command(const std::string &text, const std::string &cu = "1") {
    Request r;
    r.type = 'C';
    r.cu = cu;
    r.body = text + '\0';
    return r;
}

// Sets no body, so what goes out is in effect the header with its type.
Request plain(char type, const std::string &cu = "1") {
    Request r;
    r.type = type;
    r.cu = cu;
    return r;
}

// SetUp() starts the engine, then the gateway, then the client, because each needs the one before.
// Members are destroyed in reverse order, so the client closes first and the engine goes last.
struct OmraEngineTest : ::testing::Test {
    vesktest::Veskd veskd{VESKD_BIN};
    Gateway gw{GATEWAY_BIN};
    OmraClient cl;
    void SetUp() override {
        ASSERT_TRUE(veskd.start(vesktest::VeskdOptions().db("shop").acl_file(
            "database=shop\naccess=local\nread=*\nwrite=*\n")));
        ASSERT_TRUE(gw.start());
        // open() succeeds only once the opening has been answered, so a test begins with a
        // connected client that has not logged in.
        ASSERT_TRUE(cl.open());
    }
};

TEST_F(OmraEngineTest, StatementsDescribeAndFetch) {
    // Before the login nothing reaches the engine.
    EXPECT_EQ(cl.ask(command("create database early")).ac, 3);
    ASSERT_EQ(cl.login("bob/bobsecret app").ac, 2);
    struct stat st {};
    // The reply alone would not prove that the statement was held back, so the directory of the
    // database must be missing too.
    EXPECT_NE(stat((veskd.home() + "/veskdb/early").c_str(), &st), 0);

    // The order matters: the table needs the connection, and the update turns the price of bolt
    // from 2.5 into 3, which the fetch below expects as 3.000000. The failing select comes last,
    // and the session must still work after it.
    const struct {
        const char *text;
        long ac, pr;
        std::string reply; // the start of the text
    } steps[] = {
        {"connect shop", 2, 1, "Connected to shop"},
        {"create table item (id int, name char(12), price real)", 2, 1, "Statement executed"},
        {"insert into item (id, name, price) values (1, 'bolt', 2.5)", 2, 1, "Statement executed"},
        {"insert into item (id, name, price) values (2, 'nut', 0.25)", 2, 1, "Statement executed"},
        {"insert into item (id, name, price) values (3, 'washer', 10)", 2, 1, "Statement executed"},
        {"update item set price = 3 where id = 1", 2, 1, "Statement executed"},
        {"select nothing from nowhere", 3, 0, "Vesk Error: "},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.text);
        Record r = cl.ask(command(s.text));
        EXPECT_EQ(r.type, 'c');
        EXPECT_EQ(r.ac, s.ac);
        EXPECT_EQ(r.pr, s.pr);
        EXPECT_EQ(r.sqlerr, s.ac == 3 ? -1 : 0);
        // Only the start is compared, since the engine's own words follow "Vesk Error: ".
        EXPECT_EQ(r.text.compare(0, s.reply.size(), s.reply), 0) << r.text;
    }

    Record sel = cl.ask(command("select id, name, price from item"));
    EXPECT_EQ(sel.ac, 1);
    EXPECT_EQ(sel.fi, 3);
    EXPECT_EQ(sel.pr, 3);
    Request describe = plain('H');
    describe.fi = "9999999"; // the header's count is no reason to read further
    Record h = cl.ask(describe);
    EXPECT_EQ(h.fi, 3);
    // The columns come in the order of the select list, 54 bytes each, so the body has 162 bytes.
    EXPECT_EQ(h.body, h_column("id", "6", "11", "11", "0", "0") +
                          h_column("name", "4", "12", "12", "0", "0") +
                          h_column("price", "1", "19", "19", "4", "0"));

    // One W request brings the whole result, three rows and an end record, so from here on the
    // test only receives.
    ASSERT_TRUE(cl.send(plain('W')));
    const char *const rows[][3] = {
        {"1", "bolt", "3.000000"}, {"2", "nut", "0.250000"}, {"3", "washer", "10.000000"}};
    for (const auto &row : rows) {
        Record w = cl.recv();
        EXPECT_EQ(w.type, 'w');
        EXPECT_EQ(w.sqlerr, 0);
        EXPECT_EQ(w.body, w_value(row[0]) + w_value(row[1]) + w_value(row[2]));
    }
    Record last = cl.recv();
    EXPECT_EQ(last.type, 'w');
    // The end is a w record of its own, with 1403 and no body; the last row still carries 0.
    EXPECT_EQ(last.sqlerr, 1403);
    EXPECT_EQ(last.len, 0);

    EXPECT_EQ(cl.ask(command("drop table item")).ac, 2);
    EXPECT_EQ(cl.ask(command("select id from item")).ac, 3);

    // The replies to connect texts name the database and host: kept out of
    // the log like the statements themselves.
    EXPECT_EQ(cl.ask(command("connect nosuch@nowhere.invalid")).ac, 3);
    std::string log = gw.log();
    // Finding the trace shows that the log was detailed enough for the absences checked next to
    // mean something.
    EXPECT_NE(log.find("SQL RECBODY"), std::string::npos) << "the record trace was on";
    for (const char *secret : {"nowhere.invalid", "Connected to", "connect shop"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(OmraEngineTest, EmptyResultAndDescribeBuiltin) {
    ASSERT_EQ(cl.login("alice/alice1 app").ac, 2);
    ASSERT_EQ(cl.ask(command("connect shop", "2")).ac, 2);
    ASSERT_EQ(cl.ask(command("create table pt (k int not null primary key, c char(4))", "2")).ac,
              2);
    ASSERT_EQ(cl.ask(command("select k from pt", "2")).ac, 1);
    // With no rows, the first record is already the end record, so a single ask() reads the whole
    // reply.
    Record w = cl.ask(plain('W', "2"));
    EXPECT_EQ(w.sqlerr, 1403);
    EXPECT_EQ(w.len, 0);

    // Describing a table yields a result of seven columns with one row for each column of the
    // table, fetched like that of a select.
    Record d = cl.ask(command("describe pt", "2"));
    EXPECT_EQ(d.ac, 1);
    EXPECT_EQ(d.fi, 7);
    ASSERT_TRUE(cl.send(plain('W', "2")));
    Record k = cl.recv();
    // The fourth and seventh values mirror the definition: k is not null and the primary key, so N
    // and Y, while c has Y and N.
    EXPECT_EQ(k.body, w_value("k") + w_value("int") + w_value("4") + w_value("N") + w_value("0") +
                          w_value("11") + w_value("Y"));
    Record c = cl.recv();
    // An empty value is still sent, as a length of 1 and a lone NUL.
    EXPECT_EQ(c.body, w_value("c") + w_value("char") + w_value("4") + w_value("Y") + w_value("") +
                          w_value("") + w_value("N"));
    EXPECT_EQ(cl.recv().sqlerr, 1403);
}

// The rows of a fetch of every remaining row: the values of each "w" record.
std::vector<std::vector<std::string>> fetch_all(OmraClient &cl) {
    std::vector<std::vector<std::string>> rows;
    Request w;
    w.type = 'W';
    if (!cl.send(w))
        return rows;
    for (Record r = cl.recv(); r.type == 'w' && r.sqlerr == 0; r = cl.recv()) {
        std::vector<std::string> values;
        for (size_t at = 0; at + 4 <= r.body.size();) {
            size_t n = (size_t(uint8_t(r.body[at])) << 24 | size_t(uint8_t(r.body[at + 1])) << 16 |
                        size_t(uint8_t(r.body[at + 2])) << 8 | size_t(uint8_t(r.body[at + 3])));
            values.push_back(r.body.substr(at + 4, n > 0 ? n - 1 : 0));
            at += 4 + n;
        }
        rows.push_back(values);
    }
    return rows;
}

// REAL values whose engine text is wider than the column's 19 characters
// arrive as the same number, in exponent form within the width.
TEST_F(OmraEngineTest, WideRealsKeepTheirValueWithinTheWidth) {
    ASSERT_EQ(cl.login("bob/bobsecret app").ac, 2);
    ASSERT_EQ(cl.ask(command("connect shop")).ac, 2);
    ASSERT_EQ(cl.ask(command("create table wide (k int, x real)")).ac, 2);
    const struct {
        const char *literal;
        double value;
    } cases[] = {
        {"-1000000000000000000.0", -1e18},
        {"12300000000000000000.0", 1.23e19},
        {"-12345678901234567890123.0", -1.2345678901234567e22},
        {"98765432109876.5", 98765432109876.5},
        {"2.5", 2.5},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string insert =
            "insert into wide (k, x) values (" + std::to_string(i) + ", " + cases[i].literal + ")";
        ASSERT_EQ(cl.ask(command(insert)).ac, 2) << insert;
    }
    ASSERT_EQ(cl.ask(command("select k, x from wide")).ac, 1);
    auto rows = fetch_all(cl);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 2u);
        const auto &c = cases[size_t(std::stoi(row[0]))];
        SCOPED_TRACE(c.literal);
        EXPECT_LE(row[1].size(), 19u) << row[1];
        char *end = nullptr;
        double got = strtod(row[1].c_str(), &end);
        EXPECT_EQ(*end, '\0') << row[1];
        EXPECT_NEAR(got, c.value, std::fabs(c.value) * 1e-12) << row[1];
    }
    EXPECT_EQ(rows[4][1], "2.500000"); // a value that fits keeps the engine's text
}

// Omra applies no translation table, also with the mapping file installed:
// bytes go to the engine and come back as the client sent them. The file is
// still read, for each connection: its bad line is warned about.
TEST_F(OmraEngineTest, MappingFileInstalledTranslatesNothing) {
    vesktest::write_file(gw.install() + "/asql_map.tbl", "# db client\ne4 84\nbad\n");
    vesktest::write_file(gw.install() + "/sql_map.tbl", "bad\n");
    OmraClient other;
    ASSERT_TRUE(other.open());
    std::string warning = "Incorrect mapping input in: " + gw.install() + "/asql_map.tbl line: 3";
    EXPECT_TRUE(eventually([&] { return gw.log().find(warning) != std::string::npos; }))
        << gw.log();
    EXPECT_EQ(gw.log().find("/sql_map.tbl"), std::string::npos);
    ASSERT_EQ(other.login("bob/bobsecret app").ac, 2);
    ASSERT_EQ(other.ask(command("connect shop")).ac, 2);
    ASSERT_EQ(other.ask(command("create table m (s char(8))")).ac, 2);
    ASSERT_EQ(other.ask(command("insert into m (s) values ('a\x84z')")).ac, 2);
    ASSERT_EQ(other.ask(command("insert into m (s) values ('c\xe4z')")).ac, 2);
    ASSERT_EQ(other.ask(command("select s from m")).ac, 1);
    EXPECT_EQ(fetch_all(other), (std::vector<std::vector<std::string>>{{"a\x84z"}, {"c\xe4z"}}));
    vesktest::VeskConn direct = veskd.login();
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.request(2, "shop").substr(0, 2), "1:");
    std::string rows = direct.request(3, "select s from m");
    while (rows.find("c\xe4z") == std::string::npos)
        if (auto more = direct.recv_packet(2000))
            rows += *more;
        else
            break;
    EXPECT_NE(rows.find("a\x84z"), std::string::npos) << rows;
    EXPECT_NE(rows.find("c\xe4z"), std::string::npos) << rows;
}

} // namespace
