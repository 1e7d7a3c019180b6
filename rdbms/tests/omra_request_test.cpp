// The omra requests "C", "H" and "W" through the real gateway with a
// stand-in engine adapter: reply records, the "h" and "w" bodies byte for
// byte, their bounds, and what a header may not change.
#include "daemon.h"
#include "omra_harness.h"

#include <gtest/gtest.h>

using namespace omratest;

namespace {

Request req(char type, const std::string &cu, const std::string &body = "") {
    Request r;
    r.type = type;
    r.cu = cu;
    r.body = body.empty() ? body : body + '\0';
    return r;
}

struct OmraRequestTest : ::testing::Test {
    Gateway gw{FAKE_GATEWAY_BIN};
    OmraClient cl;
    void SetUp() override {
        ASSERT_TRUE(gw.start());
        ASSERT_TRUE(cl.open());
        ASSERT_EQ(cl.login("alice/alice1 app").ac, 2);
    }
    // Every "w" record of one fetch, the last one included.
    std::vector<Record> fetch(Request w) {
        std::vector<Record> out;
        if (!cl.send(w))
            return out;
        for (;;) {
            Record r = cl.recv();
            out.push_back(r);
            if (r.type != 'w' || r.sqlerr != 0)
                return out;
        }
    }
};

TEST_F(OmraRequestTest, CommandDescribeAndFetchOfAResult) {
    Record c = cl.ask(req('C', "2", "cols"));
    EXPECT_EQ(c.type, 'c');
    EXPECT_EQ(c.cu, 2);
    EXPECT_EQ(c.ac, 1);
    EXPECT_EQ(c.pr, 7);
    EXPECT_EQ(c.fi, 7);
    EXPECT_EQ(c.sqlerr, 0);
    EXPECT_EQ(c.len, 0);

    // The header's column count does not narrow or widen the describe.
    Request h = req('H', "2");
    h.fi = "2";
    Record d = cl.ask(h);
    EXPECT_EQ(d.type, 'h');
    EXPECT_EQ(d.fi, 7);
    EXPECT_EQ(d.len, 7 * 54);
    EXPECT_EQ(d.body,
              h_column("id", "6", "11", "11", "0", "0") + h_column("c5", "4", "5", "5", "0", "0") +
                  h_column("pad", "4", "10", "10", "0", "0") +
                  h_column("picture", "10", "20", "20", "0", "0") +
                  h_column("missing", "4", "4", "4", "0", "0") +
                  // too large for their fields: the largest value each holds
                  h_column("a_column_name_of_more_than_30_", "4", "9999999", "999", "-99", "9") +
                  h_column("r", "1", "19", "19", "4", "0"));

    // Nor does the header's status stop the fetch.
    Request w = req('W', "2");
    w.sqlerr = "1403";
    std::vector<Record> rows = fetch(w);
    ASSERT_EQ(rows.size(), 3u);
    std::string blob = be32(0) + '\0';
    EXPECT_EQ(rows[0].body, w_value("42") + w_value("abcde") + w_value("ab") + blob + w_value("") +
                                w_value("z") + w_value("3.1400"));
    EXPECT_EQ(rows[1].body, w_value("-7") + w_value("xy") + w_value("q") + blob + w_value("") +
                                w_value("") + w_value("0.0000"));
    for (int i : {0, 1}) {
        EXPECT_EQ(rows[i].sqlerr, 0);
        EXPECT_EQ(rows[i].len, long(rows[i].body.size()));
        EXPECT_EQ(rows[i].cu, 2);
    }
    EXPECT_EQ(rows[2].type, 'w');
    EXPECT_EQ(rows[2].sqlerr, 1403);
    EXPECT_EQ(rows[2].len, 0);
    // Past the end, a fetch is the last record alone.
    rows = fetch(req('W', "2"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sqlerr, 1403);
}

TEST_F(OmraRequestTest, CommandRepliesAndTheirTexts) {
    const struct {
        std::string body; // sent with its NUL unless empty
        long ac, sqlerr, pr;
        std::string text;
    } cases[] = {
        {"update t set a = '\xe4\xf6\xfc'", 2, 0, 1, "ran <update t set a = '\xe4\xf6\xfc'>"},
        {"fail", 3, -1, 0, "fake failure"},
        {"", 4, 0, 0, ""}, // LEN 0 runs nothing, not the body before it
        {"again", 2, 0, 1, "ran <again>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        Record r = cl.ask(req('C', "1", c.body));
        EXPECT_EQ(r.type, 'c');
        EXPECT_EQ(r.ac, c.ac);
        EXPECT_EQ(r.sqlerr, c.sqlerr);
        EXPECT_EQ(r.pr, c.pr);
        EXPECT_EQ(r.text, c.text);
    }
}

TEST_F(OmraRequestTest, BodiesStayWithinARecord) {
    ASSERT_EQ(cl.ask(req('C', "1", "many")).fi, 2000);
    Record d = cl.ask(req('H', "1"));
    EXPECT_EQ(d.fi, 65540 / 54);
    EXPECT_EQ(d.len, 65540 / 54 * 54);

    ASSERT_EQ(cl.ask(req('C', "1", "huge")).ac, 1);
    std::vector<Record> rows = fetch(req('W', "1"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ac, 3);
    EXPECT_EQ(rows[0].sqlerr, -1);
    EXPECT_EQ(rows[0].len, 0);
    EXPECT_EQ(rows[0].text, "Row too long for one record");
}

TEST_F(OmraRequestTest, ManyRowsAndSeveralCursors) {
    ASSERT_EQ(cl.ask(req('C', "3", "rows 300")).ac, 1);
    ASSERT_EQ(cl.ask(req('C', "5", "rows 1")).ac, 1);
    std::vector<Record> rows = fetch(req('W', "3"));
    ASSERT_EQ(rows.size(), 301u);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(rows[size_t(i)].body, w_value(std::to_string(i + 1))) << i;
    EXPECT_EQ(rows[300].sqlerr, 1403);
    rows = fetch(req('W', "5"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].body, w_value("1"));

    // At the end the connection of the cursor used last is released.
    cl.shut_write();
    EXPECT_TRUE(cl.closed_by_peer());
    EXPECT_TRUE(eventually(
        [&] { return gw.log().find("fake release of cursor 5\n") != std::string::npos; }));
}

} // namespace
