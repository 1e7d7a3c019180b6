// The command loop, the dispatcher and the replies in one process, over a
// socket pair, with a scripted stand-in for the routing layer: the texts the
// dispatcher hands to db_cmd and the exact replies the client gets.
#include "chanio.h"
#include "charmap.h"
#include "cmdloop.h"
#include "corvane.h"
#include "corvane_client.h"
#include "dispatch.h"
#include "nodename.h"
#include "replies.h"
#include "sqlcursor.h"
#include "strfile.h"
#include "symbol.h"
#include "tup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace corvanetest;

namespace {

// A column as a test scripts it. db_cmd copies it into the FieldDesc the dispatcher reads, with
// width going into both width and length, so a scripted column cannot give the two different
// values.
struct Col {
    std::string name;
    int type, width, scale;
};

// What the engine side makes of the next statement.
struct Outcome {
    // Selects the handler db_cmd calls: AC_RESULT leads to on_result, AC_DONE to on_processed,
    // AC_ERROR to on_error. The default, with the text "ok", is what a statement gets once the
    // script has run out, and it shows up in replies as DONE.
    int ac = AC_DONE;
    std::string text = "ok"; // msgtext or errtext
    std::vector<Col> cols;
    std::vector<std::vector<std::string>> rows;
    // These come after the scripted rows: db_fetch first serves rows, then this many more without
    // storing a string for each value.
    int generated_rows = 0; // rows of "1" in every column, for large results
};

// Shorthand for scripting an error. db_cmd puts the text in errtext instead of msgtext because ac
// is AC_ERROR.
Outcome failed(const char *text) {
    Outcome o;
    o.ac = AC_ERROR;
    o.text = text;
    return o;
}

// What one cursor holds between db_cmd and the fetches that follow. It owns the copied outcome and
// the descriptors because the cursor gets bare pointers to them: desc and each value stay valid
// until the next db_cmd on the same cursor or until stubs is cleared.
struct Stub {
    Outcome result;
    std::vector<FieldDesc> desc;
    size_t next_row = 0;
};

// Taken from the front, one entry per non-empty db_cmd, whichever cursor runs it. A command that
// issues two statements therefore needs two entries in the order of its calls; with delrow the
// lock takes the first and the delete the second.
std::deque<Outcome> script;
std::vector<std::string> calls; // "cursor:text" per db_cmd
std::map<int, Stub> stubs;
// Counts db_fetch calls, including one that finds no row, so a test can tell whether the
// dispatcher asked for a row beyond the last it sent.
int fetches = 0;

} // namespace

// The routing layer as the dispatcher sees it.
SqlCursor *init_cursor(int number) {
    // One object per number, kept for the whole process, so a repeated call gives the same
    // address. The number must be 0 to 5; the array is not bounds checked.
    static SqlCursor cursors[6];
    cursors[number].CU = number;
    return &cursors[number];
}

// Plays the engine synchronously: it records the text, takes the next outcome, fills the cursor
// and runs one handler before it returns. The cursor must be complete by then, since the handler
// may fetch from inside the call.
void db_cmd(SqlCursor *c, char *text, const DbHandler &on_result, const DbHandler &on_processed,
            const DbHandler &on_error) {
    // Leaves before the call is recorded or an outcome taken, and without running a handler. The
    // bare "go" case relies on this: it expects no call and no reply.
    if (text[0] == '\0')
        return;
    calls.push_back(std::to_string(c->CU) + ":" + text);
    Stub &s = stubs[c->CU];
    s.result = script.empty() ? Outcome{} : script.front();
    if (!script.empty())
        script.pop_front();
    // The Stub is reused by later statements on the cursor, so without this a second result would
    // start where the first one stopped.
    s.next_row = 0;
    c->AC = s.result.ac;
    c->SQLERR = s.result.ac == AC_ERROR ? -1 : 0;
    // Both are emptied because just one is written below; otherwise a message from the cursor's
    // previous statement would still stand beside a new error.
    c->msgtext[0] = c->errtext[0] = '\0';
    snprintf(s.result.ac == AC_ERROR ? c->errtext : c->msgtext, 256, "%s", s.result.text.c_str());
    // Rebuilds the descriptors from zero and leaves one zeroed entry behind the last column. Two
    // scripted columns give three entries while FI is 2. It also means data() points at a real
    // entry when there are no columns.
    s.desc.assign(s.result.cols.size() + 1, FieldDesc{});
    for (size_t i = 0; i < s.result.cols.size(); i++) {
        const Col &col = s.result.cols[i];
        s.desc[i].type = col.type;
        s.desc[i].width = s.desc[i].length = col.width;
        s.desc[i].scale = col.scale;
        snprintf(s.desc[i].name, sizeof s.desc[i].name, "%s", col.name.c_str());
    }
    // Set after the assign above, which may move the vector's storage and leave an older pointer
    // dangling.
    c->desc = s.desc.data();
    c->FI = int(s.result.cols.size());
    if (c->AC == AC_RESULT)
        on_result(c);
    else if (c->AC == AC_DONE)
        on_processed(c);
    else if (c->AC == AC_ERROR)
        on_error(c);
}

// Hands out the next row by pointing the descriptors at its text and returns 0, or 1403 once the
// rows are used up. The return value is also left in SQLERR.
int db_fetch(SqlCursor *c) {
    Stub &s = stubs[c->CU];
    fetches++;
    static const char one[] = "1";
    // With one scripted and two generated rows the total is 3: fetches one to three succeed and
    // the fourth returns 1403.
    size_t total = s.result.rows.size() + size_t(s.result.generated_rows);
    if (s.next_row >= total)
        return c->SQLERR = 1403;
    // The pointers lead straight into the Stub's own strings, so a scripted row needs at least FI
    // values. Generated rows share the one static "1", which is constant and must only be read.
    for (int i = 0; i < c->FI; i++)
        s.desc[size_t(i)].value = s.next_row < s.result.rows.size()
                                      ? s.result.rows[s.next_row][size_t(i)].data()
                                      : const_cast<char *>(one);
    s.next_row++;
    return c->SQLERR = 0;
}

// Nothing is left to do here, since db_cmd has already filled the descriptors from the script.
void db_describe(SqlCursor *) {}
int loc_store_blob(SqlCursor *, const char *, const char *, const char *, const char *) {
    return 0;
}
int check_password(const char *, const char *) {
    return 0;
}
void refuse_login(const char *, const char *, int, int64_t) {}

namespace {

// Runs command_loop in the test's own process. A test fills script, then run() frames the
// messages, feeds them through run_raw() and splits the bytes that come back into reply texts;
// calls shows afterwards what reached db_cmd.
struct LoopTest : ::testing::Test {
    static void SetUpTestSuite() {
        // Done once for the suite and not repeated by SetUp, so a case must not alter what is
        // loaded here. Each ASSERT leaves the function on failure, and the steps behind it are
        // then not tried.
        ASSERT_EQ(copy_installdir(RUNTIME_DIR), 0);
        ASSERT_EQ(load_strfile("tandel.str"), 0);
        load_descr_names();
    }
    // The session the loop serves; each case starts a fresh one.
    std::unique_ptr<CorvaneSession> session;

    // Table-driven tests also call this by hand between their cases, so it has to reset every
    // global of the stub layer and not rely on being run once per test.
    void SetUp() override {
        script.clear();
        calls.clear();
        stubs.clear();
        fetches = 0;
        // Number style, record mode and the last table live in the session, so a reused one would
        // carry one case's settings into the next.
        session = std::make_unique<CorvaneSession>();
        // Back to the identity mapping, in which each byte stands for itself. This undoes the
        // change made by the error reply test, which maps 'e' to 'E'.
        for (int b = 0; b < 256; b++)
            map_to_client[b] = map_to_db[b] = static_cast<unsigned char>(b);
    }

    // Feeds the bytes to a command loop until the input ends; all it sent back.
    // before_loop runs once the connection is made.
    std::string run_raw(const std::string &input, const std::function<void()> &before_loop = {}) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The loop takes no descriptor argument; it gets its end of the pair through this global.
        // The other end, sv[1], plays the client.
        channel = sv[0];
        // Placed behind socketpair and ahead of the loop so that a callback can lower resource
        // limits without stopping the connection itself from being made.
        if (before_loop)
            before_loop();
        std::string out;
        // Sending happens in its own thread because input larger than the socket buffer would
        // block before the loop had begun to read. The shutdown then gives the loop its end of
        // input while replies can still travel back.
        std::thread writer([&] {
            Peer{sv[1], {}, 0}.send(input);
            shutdown(sv[1], SHUT_WR);
        });
        // Drains the replies while the loop runs, so that a large result cannot fill the socket
        // and stall it. Only this thread touches out until it has been joined.
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(sv[1], buf, sizeof buf)) > 0)
                out.append(buf, size_t(n));
        });
        // Runs in the calling thread, which is why script, calls, stubs and fetches need no lock:
        // neither helper thread uses them.
        command_loop(*session);
        clear_read_ahead(sv[0]); // what a refused request left unread
        // Must come before the joins. The reader stops only at end of input, which it gets when
        // this end closes; joining first would wait for ever.
        close(sv[0]);
        writer.join();
        reader.join();
        close(sv[1]);
        return out;
    }
    // Each inner vector is one message and its strings are that message's elements. The number of
    // elements matters: several open or continue a batch, while one or none closes it.
    static std::string requests(const std::vector<std::vector<std::string>> &messages) {
        std::string input;
        for (const auto &m : messages)
            input += request(m);
        return input;
    }
    std::vector<std::string> run(const std::vector<std::vector<std::string>> &messages) {
        return replies(run_raw(requests(messages)));
    }
};

// The reply to a batch message itself, as opposed to the reply of a statement in it. The closing
// message is acknowledged too.
const std::string ACK = "0";

// Gives the hard limit. Tests combine it with a lowered soft limit, because a process without
// privileges could not raise a lowered hard limit again.
rlim_t saved_limit(int resource) {
    rlimit r{};
    getrlimit(resource, &r);
    return r.rlim_max;
}
// The reply to a statement that ended well: -1 marks the last reply, 0 is the status, and "ok" is
// the default text of Outcome. Inside a batch the same reply starts with 0 unless it is the last.
const std::string DONE = "[-1,0,\"ok\"]";

// The number before the colon is the cursor. For delrow and updrow the row lock runs on cursor 2
// first and the change on cursor 1 after it; a lock that succeeds sends nothing, so one reply is
// expected for two calls.
TEST_F(LoopTest, CommandWordsBecomeSqlOrAreServed) {
    const struct {
        const char *statement;
        std::vector<std::string> calls;
        std::string reply;
    } cases[] = {
        {"select a from t", {"1:select a from t"}, DONE},
        {"d", {"1:select * from "}, DONE},
        {"desc", {"1:select * from "}, DONE},
        {"describe t", {"1:select * from t"}, DONE},
        {"descr a, b from t where x = 1", {"1:select a, b from t where x = 1"}, DONE},
        {"desc t", {"1:desc t"}, DONE}, // the adapter's own describe
        {"help x", {"1:help x"}, DONE},
        {"show databases", {"1:select * from databases"}, DONE},
        {"SHOW t", {"1:select * from t"}, DONE},
        {"edit t where x = 1", {"1:select ,t where x = 1"}, DONE},
        {"delrow t 1,2 c",
         {"2:SELECT  FROM t WHERE  IN(1,2) FOR UPDATE OF c", "1:DELETE FROM t WHERE  IN(1,2)"},
         DONE},
        {"updrow t 5 name = 1",
         {"2:SELECT  FROM t WHERE  IN(5) FOR UPDATE OF name ", "1:UPDATE t SET name = 1 WHERE =5"},
         DONE},
        {"databases", {"1:databases"}, DONE},
        {"info", {"1:info"}, DONE},
        {"sp_helpuser", {"1:sp_helpuser"}, DONE},
        {"fetch_blob select b from t", {"1:select b from t"}, DONE},
        {"fetch_blob", {"1:fetch_blob"}, DONE},
        {"syncron", {}, "[-1,0,\"SYNCRONIZED\"]"},
        {"se", {}, "[-1,0,\"Statement executed\"]"}, // send_blob of no bytes
        {"store_blob a b c d", {}, "[-1,0,\"Statement executed\"]"},
        {"xset trans 1", {}, "[-1,0,\"Statement executed\"]"},
        {"xset", {}, "[-1,0,\"Statement executed\"]"},
        {"go", {}, ""}, // an empty statement: no reply
    };
    // SetUp is called by hand for a clean session and call list. An empty reply text in the table
    // means that no reply is expected at all, not a reply without text.
    for (const auto &c : cases) {
        SetUp();
        std::vector<std::string> got = run({{c.statement}});
        EXPECT_EQ(calls, c.calls) << c.statement;
        EXPECT_EQ(got,
                  c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply})
            << c.statement;
    }
}

// Pins the wire format byte by byte. A value starts with a four-byte tag: 1 is followed by a
// number, 2 by a length that counts the closing NUL and then the text, 4 by an element count, and
// 5 stands alone for null. That is why "t" has length 2, and why the eight bytes 5, 5 are two
// elements of the 13.
TEST_F(LoopTest, ResultReplyBytes) {
    script.push_back({AC_RESULT, "", {{"a", 6, 11, 0}}, {{"5"}}});
    std::string out = run_raw(request({"select a from t"}));
    const unsigned char expected[] = {
        0, 0, 0, 0,                                                    // message type
        0, 0, 0, 4, 0,    0,    0,    13,                              // array of 13
        0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,                            // last reply
        0, 0, 0, 1, 0,    0,    0,    0,                               // status
        0, 0, 0, 5, 0,    0,    0,    5,                               // no message, 4
        0, 0, 0, 1, 0,    0,    0,    7,                               // backend type
        0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,                            // no timestamp column
        0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,                            // no key column
        0, 0, 0, 1, 0,    0,    0,    0,                               // element mode
        0, 0, 0, 5, 0,    0,    0,    5,                               // 9, 10
        0, 0, 0, 2, 0,    0,    0,    2,    't', 0,                    // last table
        0, 0, 0, 4, 0,    0,    0,    1,    0,   0, 0, 4, 0, 0, 0, 5,  // one column of 5
        0, 0, 0, 2, 0,    0,    0,    2,    'a', 0,                    // name
        0, 0, 0, 1, 0,    0,    0,    6,    0,   0, 0, 1, 0, 0, 0, 11, // type, width
        0, 0, 0, 1, 0,    0,    0,    0,    0,   0, 0, 1, 0, 0, 0, 0,  // scale, flag
        0, 0, 0, 4, 0,    0,    0,    1,    0,   0, 0, 4, 0, 0, 0, 1,  // one row of one value
        0, 0, 0, 1, 0,    0,    0,    5,                               // 5
    };
    // The length is passed explicitly because the reply is full of zero bytes, at the first of
    // which a plain C string would end.
    EXPECT_EQ(out, std::string(reinterpret_cast<const char *>(expected), sizeof expected));
    EXPECT_EQ(out.size(), 168u);
}

// With scale 4, "3.500000" becomes 3.5000, and style 1 turns the point into a comma. The currency
// symbol appears in record mode only, behind the value for curr_pos 0 and before it for 1. An
// empty value is null as an element but a blank in a row line, and "abc" is padded to the 11
// characters of its column name "description".
TEST_F(LoopTest, ValuesConvertedByTypeStyleAndCurrency) {
    // Record mode shows every conversion as text: the row line of one column.
    const struct {
        Col col;
        const char *value;
        int number_style, curr_pos;
        const char *curr_sym;
        const char *element; // element mode value
        const char *line;    // record mode row line
    } cases[] = {
        {{"a", 6, 11, 0}, " 42 ", 0, 0, "", "42", "42|"},
        {{"a", 6, 11, 0}, "", 0, 0, "", "null", " |"},
        {{"r", 1, 19, 4}, "3.500000", 0, 0, "", "\"3.5000\"", "3.5000|"},
        {{"r", 1, 19, 4}, "3.500000", 1, 0, "", "\"3,5000\"", "3,5000|"},
        {{"m", 2, 11, 0}, "12", 0, 0, "DM", "12", "12DM|"},
        {{"m", 2, 11, 0}, "12", 0, 1, "DM", "12", "DM12|"},
        {{"m", 2, 11, 2}, "1.5", 1, 1, "$", "\"1,50\"", "$1,50|"},
        {{"b", 4, 20, 0}, "  xy  ", 0, 0, "", "\"xy\"", "xy|"},
        {{"description", 4, 20, 0}, "abc", 0, 0, "", "\"abc\"", "abc        |"},
    };
    for (const auto &c : cases) {
        // Each case runs in both modes, 0 for elements and -1 for record lines, to show that they
        // share the conversion but not the quoting or the currency symbol.
        for (int rec : {0, -1}) {
            SetUp();
            session->number_style = c.number_style;
            session->curr_pos = c.curr_pos;
            snprintf(session->curr_sym, sizeof session->curr_sym, "%s", c.curr_sym);
            session->record_mode = rec;
            script.push_back({AC_RESULT, "", {c.col}, {{c.value}}});
            std::vector<std::string> got = run({{"select x from t"}});
            ASSERT_EQ(got.size(), 1u) << c.value;
            // The last ",[" stands before the rows element, and the + 1 drops the comma. For the
            // value 42 the tail is [[42]]], which closes the row, the row array and the reply.
            std::string tail = got[0].substr(got[0].rfind(",[") + 1);
            std::string want = rec == 0 ? "[[" + std::string(c.element) + "]]]"
                                        : std::string(",\"") + c.line + "\"]]";
            if (rec == 0)
                EXPECT_EQ(tail, want) << c.value;
            else
                EXPECT_EQ(got[0].substr(got[0].size() - want.size()), want) << c.value;
        }
    }
}

// Record mode sends a heading line and then one line per row, and narrows each width to the
// longest text: 11 and 20 become 1 and 2 for "5" and "xy". The second number of the setting is the
// separator's character code, so 59 gives a semicolon and 9 a tab, which also replaces the
// padding; 200 is not taken and the bar stays.
TEST_F(LoopTest, RecordModeLinesAndSettings) {
    const Outcome two_columns{AC_RESULT, "", {{"a", 6, 11, 0}, {"b", 4, 20, 0}}, {{"5", "xy"}}};
    const struct {
        const char *setting;
        std::string tail; // column array and rows
    } cases[] = {
        {"xset record 1", "[[\"a\",6,1,0,0],[\"b\",4,2,0,0]],[\"a b  \",\"5|xy|\"]]"},
        {"xset record 1 59", "[[\"a\",6,1,0,0],[\"b\",4,2,0,0]],[\"a b  \",\"5;xy;\"]]"},
        {"xset record 1 9", "[[\"a\",6,1,0,0],[\"b\",4,2,0,0]],[\"a\tb\t\",\"5\txy\t\"]]"},
        {"xset record 1 200", "[[\"a\",6,1,0,0],[\"b\",4,2,0,0]],[\"a b  \",\"5|xy|\"]]"},
        {"xset record 0 0", "[[\"a\",6,11,0,0],[\"b\",4,20,0,0]],[[5,\"xy\"]]]"},
    };
    for (const auto &c : cases) {
        SetUp();
        // Just one outcome is needed for two messages, since xset is served without a db_cmd.
        script.push_back(two_columns);
        std::vector<std::string> got = run({{c.setting}, {"select a, b from t"}});
        ASSERT_EQ(got.size(), 2u) << c.setting;
        EXPECT_EQ(got[0], "[-1,0,\"Statement executed\"]");
        EXPECT_EQ(got[1].substr(got[1].size() - c.tail.size()), c.tail) << c.setting;
    }
    // Without rows element 13 is null, in record mode too.
    SetUp();
    script.push_back({AC_RESULT, "", {{"a", 6, 11, 0}}, {}});
    // With no value to measure, the width 1 comes from the column name "a".
    EXPECT_EQ(run({{"xset record 1"}, {"select a from t"}})[1],
              "[-1,0,null,null,7,-1,-1,-1,null,null,\"t\",[[\"a\",6,1,0,0]],null]");
}

TEST_F(LoopTest, WideResultSizedByItsColumns) {
    // More columns than a fixed width table of 500 would hold.
    Outcome wide{AC_RESULT, "", {}, {{}}};
    // The last value differs from the others so that the check shows the line reaching column 600,
    // not merely having the right length.
    for (int i = 0; i < 600; i++) {
        wide.cols.push_back({"c", 4, 20, 0});
        wide.rows[0].push_back(i == 599 ? "last" : "v");
    }
    script.push_back(wide);
    std::vector<std::string> got = run({{"xset record 1"}, {"select * from t"}});
    ASSERT_EQ(got.size(), 2u);
    // The + 2 skips the comma and the opening quote. What remains is 599 times "v|" (1198
    // characters), "last|" (5) and the closing quote with two brackets (3), 1206 in all.
    std::string last_line = got[1].substr(got[1].rfind(",\"") + 2);
    EXPECT_EQ(last_line.size(), 599 * 2 + 5 + 3u) << "599 \"v|\", \"last|\" and the closing";
    EXPECT_EQ(last_line.substr(last_line.size() - 9), "|last|\"]]");
}

// The style set by xset lasts over later messages of the same connection. edit shows its own
// result in style 0 and must put the setting back, or the last select would answer 2.2500 instead
// of 2,2500.
TEST_F(LoopTest, SettingsStayAndCommandsRestoreThem) {
    Outcome real{AC_RESULT, "", {{"r", 1, 19, 4}}, {{"2.25"}}};
    // Three outcomes for four messages: the xset uses none of them.
    script = {real, real, real};
    std::vector<std::string> got =
        run({{"xset number 1"}, {"select r from t"}, {"edit t"}, {"select r from t"}});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[1].find("[[\"2,2500\"]]"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("[[\"2.2500\"]]"), std::string::npos) << got[2]; // edit: style 0
    EXPECT_NE(got[3].find("[[\"2,2500\"]]"), std::string::npos) << got[3]; // restored
}

// The reply names the first table of the from clause, here emp without its alias e. The second
// statement has no from clause, and its reply must carry null and not repeat emp.
TEST_F(LoopTest, LastTableIsSentOnce) {
    Outcome one{AC_RESULT, "", {{"a", 6, 11, 0}}, {}};
    script = {one, one};
    std::vector<std::string> got = run({{"select a from emp e, dept d"}, {"select 1"}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(",null,null,\"emp\",["), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(",null,null,null,["), std::string::npos) << got[1];
}

// The mapping to the client's character set covers both the error text and the quoted statement.
// The quote is the statement after rewriting, so "show t" comes back as a mapped "select * from
// t".
TEST_F(LoopTest, ErrorReplyQuotesTheRewrittenStatementMapped) {
    map_to_client[static_cast<unsigned char>('e')] = 'E';
    script.push_back(failed("bad table"));
    EXPECT_EQ(run({{"show t"}}),
              std::vector<std::string>{"[-1,1,\"bad tablE\",\"sElEct * from t\"]"});
}

TEST_F(LoopTest, ResultTruncatedWhenTheBudgetIsUsedUp) {
    std::vector<Col> cols;
    for (int i = 0; i < 25; i++)
        cols.push_back({"c" + std::to_string(i), 6, 11, 0});
    Outcome big{AC_RESULT, "", cols, {}};
    big.generated_rows = 2500; // exactly the budget: no row is left out
    script.push_back(big);
    std::vector<std::string> got = run({{"select * from t"}});
    ASSERT_EQ(got.size(), 1u);
    // 27 characters cover the last-reply mark, the status, the message and the start of the null
    // behind it.
    EXPECT_EQ(got[0].compare(0, 27, "[-1,0,\"Truncated output\",nu"), 0) << got[0].substr(0, 80);
    EXPECT_EQ(fetches, 2500); // the next row is not fetched
    size_t rows = 0;
    // Each row starts with "[1," because its 25 values are 1. Column entries start with a quoted
    // name, so they are not counted.
    for (size_t p = got[0].find("[1,"); p != std::string::npos; p = got[0].find("[1,", p + 1))
        rows++;
    EXPECT_EQ(rows, 2500u);
}

// descr runs a select and describes its columns instead of sending rows: each scripted column
// turns into one row of name, type name, width, scale, type code and flag. For id the code 6 is
// shown as INTEGER.
TEST_F(LoopTest, DescribeReply) {
    script.push_back({AC_RESULT, "", {{"id", 6, 11, 0}, {"name", 4, 20, 0}}, {}});
    EXPECT_EQ(
        run({{"descr t"}}),
        std::vector<std::string>{"[-1,0,null,null,7,-1,-1,0,null,null,\"t\","
                                 "[[\"Column\",4,32,0,0],[\"Type\",4,13,0,0],[\"Width\",9,3,0,0],"
                                 "[\"Scale\",9,3,0,0],[\"Code\",9,2,0,0],[\"Flag\",9,1,0,0]],"
                                 "[[\"id\",\"INTEGER\",11,0,6,0],[\"name\",\"CHAR\",20,0,4,0]]]"});
    EXPECT_EQ(calls, std::vector<std::string>{"1:select * from t"});
}

// A semicolon ends a statement at the end of an element and not inside it, so "select 1; select
// 2;" stays one statement. go, GO; and g end one too, but leave the joining blank behind: "select
// 1 ". Comment elements such as "rem note" vanish while "remove x" is kept, and a statement may
// run on into the next message.
TEST_F(LoopTest, StatementsAssembledFromElements) {
    const struct {
        std::vector<std::vector<std::string>> messages;
        std::vector<std::string> calls;
    } cases[] = {
        {{{"select a", ", b from t;"}, {""}}, {"1:select a, b from t"}},
        {{{"select 1", "go"}, {""}}, {"1:select 1 "}},
        {{{"select 1", "GO;"}, {"select 2", "g"}, {""}}, {"1:select 1 ", "1:select 2 "}},
        {{{"select 1; select 2;"}}, {"1:select 1; select 2"}},
        {{{"select 1\\p\\g"}}, {"1:select 1"}},
        {{{"select 1"}, {"go"}}, {"1:select 1"}},
        {{{"rem note", "Rem", "r", "re", "# note", "remove x;"}, {""}}, {"1:remove x"}},
        {{{"select 3", "x"}, {"where x = 1;", "y;"}, {""}}, {"1:select 3 x where x = 1", "1:y"}},
        {{{"select a\nfrom t;", "select b;"}, {""}}, {"1:select a\nfrom t", "1:select b"}},
        {{{"select 1;", "", "go"}, {}}, {"1:select 1"}},
    };
    for (const auto &c : cases) {
        SetUp();
        run(c.messages);
        EXPECT_EQ(calls, c.calls) << c.messages[0][0];
    }
}

// Nothing is answered per statement until the closing message arrives: first come the
// acknowledgements, then the replies. Each reply starts with 0 except the last, whose -1 tells the
// client to stop reading.
TEST_F(LoopTest, BatchAcknowledgedThenRepliesWithOnlyTheLastMarked) {
    std::vector<std::string> got =
        run({{"select 1;", "select 2;", "select 3;"}, {"select 4;", ""}, {"select 5;"}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK, ACK, "[0,0,\"ok\"]", "[0,0,\"ok\"]",
                                             "[0,0,\"ok\"]", "[0,0,\"ok\"]", DONE}))
        << "the closing message is the third";
    SetUp();
    got = run({{"select 1;", "select 2;"}, {"select 3;"}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK, "[0,0,\"ok\"]", "[0,0,\"ok\"]", DONE}));
    // Inside a batch the SYNCRONIZED reply is marked only when it comes last.
    SetUp();
    got = run({{"syncron;", "select 1;"}, {""}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK, "[0,0,\"SYNCRONIZED\"]", DONE}));
    SetUp();
    got = run({{"select 1;", "syncron;"}, {""}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK, "[0,0,\"ok\"]", "[-1,0,\"SYNCRONIZED\"]"}));
    // Empty statements are not counted: the batch still ends with a marked reply.
    SetUp();
    // The lone semicolon and the closing go are both empty statements. If they counted, the reply
    // to select 1 would be sent as 0 and no marked reply would follow it.
    got = run({{"select 1;", ";"}, {"go"}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK, DONE}));
    EXPECT_EQ(calls, std::vector<std::string>{"1:select 1"});
}

// Each reply of got begins with the text of its place in starts.
void expect_reply_starts(const std::vector<std::string> &got,
                         const std::vector<std::string> &starts, const std::string &what) {
    // Has to be fatal, because the loop below indexes starts by the positions of got.
    ASSERT_EQ(got.size(), starts.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].compare(0, starts[i].size(), starts[i]), 0)
            << what << " reply " << i << ": " << got[i].substr(0, 120);
}

TEST_F(LoopTest, StatementThatLostTextIsNotRun) {
    // Begins at the status, so that a case can put "[0," or "[-1," before it and check the
    // last-reply mark together with the error.
    const std::string LOST = "1,\"Statement not run: it lost text that was too long\",";
    // 2109 characters, more than the 1999 of one element that the last case shows being kept.
    const std::string cut = "select '" + std::string(2100, 'x') + "'";
    // Fills the kept part of an element completely, so that whatever follows is lost and the
    // element looks blank. In the delete case the lost text is the where clause; run without it,
    // the statement would delete every row.
    const std::string blanks = std::string(1999, ' ');
    const struct {
        const char *what;
        std::vector<std::vector<std::string>> messages;
        std::vector<std::string> replies; // the start of each
        std::vector<std::string> calls;
    } cases[] = {
        {"cut element in a batch",
         {{"select 1;", cut, ";"}, {"select 2;"}},
         {ACK, ACK, "[0,0,\"ok\"]", "[0," + LOST, DONE},
         {"1:select 1", "1:select 2"}},
        {"cut element whose kept part is blank",
         {{"delete from t", blanks + "where a = 7", ";"}, {"select a from t"}},
         {ACK, ACK, "[0," + LOST + "\"delete from t\"]", DONE},
         {"1:select a from t"}},
        {"cut element whose kept part is a comment",
         {{"select 1", "#" + cut, ";"}, {""}},
         {ACK, ACK, "[-1," + LOST + "\"select 1\"]"},
         {}},
        {"statement whose whole text was lost",
         {{blanks + "delete from t", ";"}, {""}},
         {ACK, ACK, "[-1," + LOST + "null]"},
         {}},
        {"elements dropped for the statement's length",
         {[] {
              // No element is too long by itself; together the five come to 9995 characters. This
              // tells the limit on a whole statement apart from the limit on one element.
              std::vector<std::string> parts(5, std::string(1999, 'y'));
              parts.push_back(";");
              return parts;
          }(),
          {""}},
         {ACK, ACK, "[-1," + LOST},
         {}},
        {"cut element outside a batch", {{cut + ";"}}, {"[-1," + LOST}, {}},
        {"only the NUL behind 1999 characters dropped",
         {{std::string(1999, 'z')}},
         {DONE},
         {"1:" + std::string(1999, 'z')}},
    };
    for (const auto &c : cases) {
        SetUp();
        expect_reply_starts(run(c.messages), c.replies, c.what);
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

// A batch whose spool cannot be made, or stops taking statements: each
// statement it could not run is answered by an error that quotes it.
TEST_F(LoopTest, BatchThatCannotBeSpooledQuotesItsStatements) {
    const std::string NOT_SPOOLED = "1,\"Statement not run: the batch could not be spooled\",";
    // Read before the first change, so that both limits can be put back in this process, which
    // goes on to run other tests.
    rlimit saved_files{}, saved_size{};
    getrlimit(RLIMIT_NOFILE, &saved_files);
    getrlimit(RLIMIT_FSIZE, &saved_size);
    const std::vector<std::vector<std::string>> batch = {{"select 1;", "select 2;"}, {"select 3;"}};
    // No descriptor left for the spool file.
    std::string out = run_raw(requests(batch), [] {
        // dup returns the lowest free descriptor. If 0 to 4 are open it gives 5, and a limit of 5
        // then allows just 0 to 4, so the next open fails while the socket pair keeps working.
        int lowest = dup(0);
        close(lowest);
        rlimit none{rlim_t(lowest), saved_limit(RLIMIT_NOFILE)};
        setrlimit(RLIMIT_NOFILE, &none);
    });
    // Restored before anything is checked, since with no descriptor free later code in this
    // process could not open a file either.
    setrlimit(RLIMIT_NOFILE, &saved_files);
    expect_reply_starts(replies(out),
                        {ACK, ACK, "[0," + NOT_SPOOLED + "\"select 1\"]",
                         "[0," + NOT_SPOOLED + "\"select 2\"]",
                         "[-1," + NOT_SPOOLED + "\"select 3\"]"},
                        "no spool file");
    EXPECT_TRUE(calls.empty());

    // Room in the file for the first statement only: it runs, the rest are quoted.
    SetUp();
    // Writing beyond the file size limit raises SIGXFSZ, which ends the process by default. While
    // it is ignored, the write fails with an error the loop can handle.
    signal(SIGXFSZ, SIG_IGN);
    out = run_raw(requests(batch), [] {
        // The limit applies to what the spool writes, so 20 bytes must admit the first statement
        // and not the second. A change in the spool's format may call for another number here.
        rlimit small{20, saved_limit(RLIMIT_FSIZE)};
        setrlimit(RLIMIT_FSIZE, &small);
    });
    // The limit goes back before the signal does; the other way round, a write to a larger file in
    // between could end the process.
    setrlimit(RLIMIT_FSIZE, &saved_size);
    signal(SIGXFSZ, SIG_DFL);
    expect_reply_starts(replies(out),
                        {ACK, ACK, "[0,0,\"ok\"]", "[0," + NOT_SPOOLED + "\"select 2\"]",
                         "[-1," + NOT_SPOOLED + "\"select 3\"]"},
                        "spool full");
    EXPECT_EQ(calls, std::vector<std::string>{"1:select 1"});
}

TEST_F(LoopTest, RowChangesAnswerTwiceWithOnlyTheSecondMarked) {
    // The first failure belongs to the lock on cursor 2, the second to the delete on cursor 1. The
    // delete is sent although the lock failed, so the client gets two errors and must not stop at
    // the first.
    script = {failed("lock failed"), failed("delete failed")};
    std::vector<std::string> got = run({{"delrow t 1 c"}});
    EXPECT_EQ(got, (std::vector<std::string>{
                       "[0,1,\"lock failed\",\"SELECT  FROM t WHERE  IN(1) FOR UPDATE OF c\"]",
                       "[-1,1,\"delete failed\",\"DELETE FROM t WHERE  IN(1)\"]"}));
}

TEST_F(LoopTest, BlobUploadInChunks) {
    std::string blob(2500, 'b');
    // The blob follows its command as bare bytes without a message header. The syncron behind it
    // shows that exactly 2500 bytes were taken, since otherwise its request would be read from the
    // wrong place.
    std::string out = run_raw(request({"send_blob 2500"}) + blob + request({"syncron"}));
    // One byte comes back per chunk: e8, e8 and f4 are the low bytes of 1000, 1000 and 500, which
    // add up to 2500.
    EXPECT_EQ(out.substr(0, 3), "\xe8\xe8\xf4");
    EXPECT_EQ(replies(out, 3), (std::vector<std::string>{"[-1,0,\"Statement executed\"]",
                                                         "[-1,0,\"SYNCRONIZED\"]"}));
    // A size the gateway will not hold is refused and ends the connection.
    for (const char *size : {"send_blob -1", "send_blob 999999999"}) {
        SetUp();
        // The syncron is there to stay unanswered: a single reply shows that the loop ended
        // instead of reading on after the refused size.
        out = run_raw(request({size}) + request({"syncron"}));
        std::vector<std::string> got = replies(out);
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0].compare(0, 25, "[-1,1,\"Invalid blob size "), 0) << got[0];
    }
}

// The batch gets its acknowledgements but no closing message, so no statement may run, not even
// the complete ones. The count of pending statements must be back at 0 as well.
TEST_F(LoopTest, EndOfInputMidBatchRunsNothing) {
    std::vector<std::string> got = run({{"select 1;", "select 2;"}, {"select 3;", "select"}});
    EXPECT_EQ(got, (std::vector<std::string>{ACK, ACK}));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(session->pending_batch, 0);
}

} // namespace
