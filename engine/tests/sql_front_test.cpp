// The SQL front end driven directly: tokens, parse-error replies, the lists
// handed to the statement operations, literal decoding, name limits, the
// access test, and that nothing is left behind after any query.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "acl.h"
#include "debug_malloc.h"
#include "engine_env.h"
#include "packet_io.h"
#include "reply.h"
#include "sql_test_doubles.h"
#include "vesk_lex.h"
#include "vesk_proc.h"
#include "veskdb_cmds.h"
#include "veskdb_select.h"

// Declared here because two kinds of caller need it: the parser on a syntax error, and the stack
// overflow test below, which passes it a message by hand.
void yyerror(int sock, const char *message);

namespace {

// Passed with __LINE__ to debugFree wherever a test releases a token text itself.
const char veskUnit[] = "sql_front_test";

// ---- What the statement operations were handed ------------------------

int accessBits = ACCESS_READ | ACCESS_WRITE;
// Set to make the next statement report failure. SetUp clears it, since this and accessBits
// outlive a single test.
bool statementFails = false;
std::vector<std::string> ran; // one description per statement that ran

// Turns a value into a short tagged text, so a whole statement can be compared as one string: -7
// gives "int:-7", NULL gives "null", the column u.b gives "ident:u.b". A null pointer gives "-",
// which keeps a condition without a value apart from one with NULL.
std::string describeValue(const Value *v) {
    if (v == nullptr)
        return "-";
    // Tested before the type, because a value from nullValue() has type 0 and would otherwise come
    // out as "type0".
    if (v->nullFlag)
        return "null";
    switch (v->type) {
    case VALUE_INT:
        return "int:" + std::to_string(v->val.intVal);
    case VALUE_CHAR:
        return "char:" + std::string(v->val.charVal);
    case VALUE_REAL: {
        char text[64];
        // %g drops trailing zeros, so the literal 1. is expected as "real:1" and 2.5 as
        // "real:2.5".
        snprintf(text, sizeof text, "real:%g", v->val.realVal);
        return text;
    }
    case VALUE_IDENT: {
        const Ident *id = v->val.identVal;
        return std::string("ident:") + (id->table[0] ? std::string(id->table) + "." : "") +
               id->name;
    }
    default:
        return "type" + std::to_string(v->type);
    }
}

// An unqualified name has an empty table string, not a null pointer, so the first character
// decides whether the dot is written.
std::string qualified(const char *table, const char *name) {
    return table[0] ? std::string(table) + "." + name : std::string(name);
}

// "op table | fields | conds | order | flags", each list in order.
std::string describe(const char *op, const std::string &tables, const FieldDef *fields,
                     const Cond *conds, const OrderItem *order) {
    std::string out = std::string(op) + " " + tables;
    out += " |";
    for (const FieldDef *f = fields; f; f = f->next) {
        out += " " + qualified(f->table, f->name);
        // Only column definitions carry a type. A CHAR(10) NOT NULL PRIMARY KEY column prints as
        // a[2,10,3], while a selected column prints as plain a.
        if (f->type)
            out += "[" + std::to_string(f->type) + "," + std::to_string(f->length) + "," +
                   std::to_string(f->flags) + "]";
        // A column that got no value prints without "=", which is how INSERT INTO t (a, b) VALUES
        // (1) shows up as "a=int:1 b".
        if (f->value)
            out += "=" + describeValue(f->value);
    }
    out += " |";
    for (const Cond *c = conds; c; c = c->next)
        out += " " + std::to_string(c->link) + ":" + qualified(c->table, c->name) + " " +
               std::to_string(c->op) + " " + describeValue(c->value);
    out += " |";
    for (const OrderItem *o = order; o; o = o->next)
        out += " " + qualified(o->table, o->name) + ":" + std::to_string(o->direction);
    // The flags are read from the globals while the statement runs. They must be captured here,
    // because by the time query() looks, the front end is expected to have reset both to 0.
    out += " | w" + std::to_string(wildcardFlag) + " d" + std::to_string(distinctFlag);
    return out;
}

// Stands in for the body of every statement operation. It writes the lists down as text at once,
// since they are expected to be gone when the query returns and keeping pointers to them would not
// work.
int record(int sock, const char *op, const std::string &tables, const FieldDef *fields = nullptr,
           const Cond *conds = nullptr, const OrderItem *order = nullptr) {
    ran.push_back(describe(op, tables, fields, conds, order));
    // The description is stored before this test, so a failing statement still counts as having
    // run. Nothing is sent on this path: the text is left in the error buffer and -1 tells the
    // caller to answer, which must give exactly one "-1:" reply.
    if (statementFails) {
        setErrorText("Unknown table \"%s\"", tables.c_str());
        return -1;
    }
    sendOk(sock);
    return 0;
}

} // namespace

// The statement operations and hasAccess are defined outside the unnamed namespace because the
// front end has to link against them. Inside it they would have internal linkage and its calls
// would not reach them.
int veskCreate(int sock, const char *t, FieldDef *f, const char *) {
    return record(sock, "create", t, f);
}
int veskDrop(int sock, const char *t, const char *) {
    return record(sock, "drop", t);
}
int veskInsert(int sock, const char *t, FieldDef *f, const char *) {
    return record(sock, "insert", t, f);
}
int veskDelete(int sock, const char *t, Cond *c, const char *) {
    return record(sock, "delete", t, nullptr, c);
}
int veskUpdate(int sock, const char *t, FieldDef *f, Cond *c, const char *) {
    return record(sock, "update", t, f, c);
}
// The tables arrive as a linked list and are joined with commas in query order, so FROM t, u is
// recorded as "t,u". The fields come as a pointer to the list head, hence the dereference when
// recording.
int veskSelect(int sock, TableRef *tables, FieldDef **f, Cond *c, OrderItem *o, const char *,
               int wildcard, int distinct) {
    // The flags the parse set reach the statement as its arguments.
    EXPECT_EQ(wildcard, wildcardFlag);
    EXPECT_EQ(distinct, distinctFlag);
    std::string names;
    for (TableRef *t = tables; t; t = t->next)
        names += (names.empty() ? "" : ",") + std::string(t->name);
    return record(sock, "select", names, *f, c, o);
}
// One shared bit is enough. With accessBits set to ACCESS_READ, a test for ACCESS_WRITE gives 0
// and the statement is refused.
int hasAccess(int mask) {
    return (accessBits & mask) != 0;
}

namespace {

// ---- Driving a query and collecting its replies ------------------------

class Front : public ::testing::Test {
  protected:
    // The front end answers on fds[0] and the test reads from fds[1]. Both stay -1 if the pair
    // cannot be made, so the closes in TearDown, which still runs then, touch no other descriptor.
    int fds[2] = {-1, -1};

    void SetUp() override {
        initPacketBuf();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        accessBits = ACCESS_READ | ACCESS_WRITE;
        statementFails = false;
        ran.clear();
        // Set anew for each test, because one test clears the current database and every later
        // statement would then be refused.
        setCurrentDB("db");
    }
    void TearDown() override {
        flushReply(); // an answer left unread ends before its socket goes
        close(fds[0]);
        close(fds[1]);
        // Checked after the last flush, so it covers the whole test, including releases made while
        // answering.
        EXPECT_EQ(sqltest::badReleases(), 0u);
    }

    // Runs one query and returns every packet text it answered with. After
    // any query, good or bad, nothing may be left: no list entry, no flag,
    // no block.
    std::vector<std::string> query(const std::string &text) {
        // Everything runs on one thread: the answer is written completely before readReplies()
        // takes the first byte, so it has to fit in the socket's buffers.
        veskParseQuery(text.c_str(), fds[0]);
        EXPECT_EQ(tableList.head, nullptr) << text;
        EXPECT_EQ(fieldList.head, nullptr) << text;
        EXPECT_EQ(condList.head, nullptr) << text;
        EXPECT_EQ(orderList.head, nullptr) << text;
        EXPECT_EQ(fieldValueCursor, nullptr) << text;
        EXPECT_EQ(queryType, 0) << text;
        EXPECT_EQ(wildcardFlag, 0) << text;
        EXPECT_EQ(distinctFlag, 0) << text;
        EXPECT_EQ(charLengthText, nullptr) << text;
        EXPECT_EQ(sqltest::liveBlocks(), 0u) << text;
        return readReplies();
    }

    // What the query answered, as the server loop ends the answer.
    std::vector<std::string> readReplies() {
        // Pushes out whatever is still buffered. Without it the non-blocking read below could find
        // an empty socket and report no reply.
        flushReply();
        std::vector<std::string> out;
        unsigned char header[4];
        // Each packet is a 4-byte little-endian length followed by that many bytes of text; the
        // length does not count the header. MSG_DONTWAIT ends the loop once no further packet is
        // waiting, where a blocking read would hang.
        while (recv(fds[1], header, 4, MSG_DONTWAIT) == 4) {
            std::string text(static_cast<size_t>(getInt32LE(header)), '\0');
            size_t got = 0;
            while (got < text.size()) {
                // A stream socket may deliver a packet in pieces, so reading goes on until the
                // announced length is reached. If the stream ends early, the rest of the text
                // stays NUL and the comparison in the test fails.
                ssize_t n = recv(fds[1], text.data() + got, text.size() - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            out.push_back(text);
        }
        return out;
    }

    // The one reply of a query that must not run anything.
    void expectRefused(const std::string &text, const std::string &reply) {
        // Clears what earlier queries in the same test recorded, so the check below speaks for
        // this query alone.
        ran.clear();
        EXPECT_EQ(query(text), std::vector<std::string>{reply}) << text;
        EXPECT_TRUE(ran.empty()) << text;
    }

    // The description of the one statement a query ran.
    std::string runOne(const std::string &text) {
        ran.clear();
        EXPECT_EQ(query(text), std::vector<std::string>{"1:\n"}) << text;
        // If the count is not one, a text such as "ran 0" is returned, so the caller's comparison
        // fails with a readable message and an empty vector is never indexed.
        return ran.size() == 1 ? ran[0] : "ran " + std::to_string(ran.size());
    }
};

std::string parseError(const std::string &near) {
    return "-1:parse error near \"" + near + "\"\n";
}

// ---- Scanner -----------------------------------------------------------

const std::map<int, std::string> tokenNames = {
    {258, "END"},     {259, "GE"},     {260, "LE"},     {261, "NE"},   {262, "EQ"},
    {263, "GT"},      {264, "LT"},     {265, "CREATE"}, {266, "DROP"}, {267, "INSERT"},
    {268, "DELETE"},  {269, "SELECT"}, {270, "UPDATE"}, {271, "ALL"},  {272, "DISTINCT"},
    {273, "WHERE"},   {274, "ORDER"},  {275, "FROM"},   {276, "INTO"}, {277, "TABLE"},
    {278, "BY"},      {279, "ASC"},    {280, "DESC"},   {281, "LIKE"}, {282, "AND"},
    {283, "OR"},      {284, "VALUES"}, {285, "SET"},    {286, "NOT"},  {287, "NULL"},
    {288, "PRIMARY"}, {289, "KEY"},    {294, "INT"},    {296, "CHAR"}, {297, "REAL"},
};

// The tokens of a text as "NAME" for keywords and operators, "IDENT(x)" and
// the like for texts, and the character itself (or #n) for the rest.
std::string scan(const std::string &text) {
    initScanner(text.c_str());
    std::string out;
    // The bound keeps a scanner that never reaches 0 from hanging the test. If it is hit, the
    // check after the loop fails unless the next code happens to be 0.
    for (int guard = 0; guard < 100; guard++) {
        int code = yylex();
        if (code == 0)
            break;
        if (!out.empty())
            out += " ";
        if (code >= IDENT && code <= REAL_NUM) {
            // Indexed by distance from IDENT, so the four token codes must stay consecutive and in
            // this order.
            static const char *kinds[] = {"IDENT", "TEXT", "NUM", "REAL_NUM"};
            out += std::string(kinds[code - IDENT]) + "(" + yytext + ")";
            // These four kinds carry a text block that belongs to whoever called yylex(). With no
            // parser running, the test must release it, or the live block count would not return
            // to 0.
            debugFree(yylval.text, veskUnit, __LINE__);
        } else if (tokenNames.count(code)) {
            out += tokenNames.at(code);
        } else if (code > ' ' && code < 127) {
            // Printable characters stand for themselves. Others, such as a carriage return or each
            // byte of a UTF-8 letter, are shown by number: "\r" gives #13.
            out += static_cast<char>(code);
        } else {
            out += "#" + std::to_string(code);
        }
    }
    EXPECT_EQ(yylex(), 0) << "after the end, again: " << text;
    return out;
}

// A run of operator characters counts as an operator only if the whole run is one. Otherwise its
// first character comes out alone and scanning resumes at the next: "<>>" gives <, then >, then
// GT, and "==" gives = and EQ. A sign belongs to a number only when a digit follows directly. An
// unclosed quote is returned as a single character and the text after it is scanned normally. TEXT
// keeps its quotes and backslashes as written.
TEST(Scanner, TokensOfTheCorners) {
    struct Case {
        const char *text;
        const char *tokens;
    } cases[] = {
        {"select * from t", "SELECT * FROM IDENT(t) END"},
        {"SeLeCt selects select_ key1 order_no",
         "SELECT IDENT(selects) IDENT(select_) IDENT(key1) IDENT(order_no) END"},
        {"_a 9b", "_ IDENT(a) NUM(9) IDENT(b) END"},
        {"a<>-1", "IDENT(a) NE NUM(-1) END"},
        {"a>=+2<=3", "IDENT(a) GE NUM(+2) LE NUM(3) END"},
        {"x==1", "IDENT(x) = EQ NUM(1) END"},
        {"=< <>> > =", "= LT < > GT GT EQ END"},
        {"1e5", "NUM(1) IDENT(e5) END"},
        {".5 1. 2.25 -0.5", ". NUM(5) REAL_NUM(1.) REAL_NUM(2.25) REAL_NUM(-0.5) END"},
        {"- 1 -a", "- NUM(1) - IDENT(a) END"},
        {"'it\\'s' 'a\\\\' ''", "TEXT('it\\'s') TEXT('a\\\\') TEXT('') END"},
        {"'a\nb'", "TEXT('a\nb') END"},
        {"'abc", "' IDENT(abc) END"},
        {"'ab\\", "' IDENT(ab) \\ END"},
        {"a # to the end\nb", "IDENT(a) IDENT(b) END"},
        {"a # no newline", "IDENT(a) END"},
        {"a\r\nb", "IDENT(a) #13 IDENT(b) END"},
        {"t.f,(*);", "IDENT(t) . IDENT(f) , ( * ) ; END"},
        {"\xc3\xa9t\xe9", "#195 #169 IDENT(t) #233 END"},
        {"", "END"},
        {" \t\n ", "END"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scan(c.text), c.tokens) << c.text;
    // Shows that scan() released every text and that the scanner kept none, also for inputs with
    // unclosed quotes.
    EXPECT_EQ(sqltest::liveBlocks(), 0u);
}

TEST(Scanner, EveryKeywordInAnyCaseWithItsTableSpelling) {
    struct Case {
        const char *word;
        int code;
    } cases[] = {
        {"create", 265}, {"drop", 266},    {"insert", 267},   {"delete", 268},  {"select", 269},
        {"update", 270}, {"all", 271},     {"distinct", 272}, {"where", 273},   {"order", 274},
        {"from", 275},   {"into", 276},    {"table", 277},    {"by", 278},      {"asc", 279},
        {"desc", 280},   {"like", 281},    {"and", 282},      {"or", 283},      {"values", 284},
        {"set", 285},    {"not", 286},     {"null", 287},     {"primary", 288}, {"key", 289},
        {"int", 294},    {"integer", 294}, {"smallint", 294}, {"char", 296},    {"real", 297},
        {">=", 259},     {"<=", 260},      {"<>", 261},       {"=", 262},       {">", 263},
        {"<", 264},
    };
    for (const Case &c : cases) {
        std::string upper = c.word;
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        std::string mixed = c.word;
        mixed[0] = upper[0];
        // yytext must hold the lower-case spelling from the table however the query wrote the
        // word, which is why parse errors echo "select" for SELECT. Synonyms keep their own:
        // "integer" has the code of INT but its own text. Keywords store a code in yylval and not
        // a text, so nothing is released here.
        for (const std::string &spelling : {std::string(c.word), upper, mixed}) {
            initScanner(spelling.c_str());
            EXPECT_EQ(yylex(), c.code) << spelling;
            EXPECT_STREQ(yytext, c.word) << spelling;
            EXPECT_EQ(yylval.code, c.code) << spelling;
        }
    }
    // A lookup must match the whole word. The last call passes "select" with length 5, so it is
    // the length, not the terminator, that ends the word, and "selec" is no keyword.
    EXPECT_EQ(findKeyword("selec", 5), 0);
    EXPECT_EQ(findKeyword("selectx", 7), 0);
    EXPECT_EQ(findKeyword("select", 5), 0);
}

// ---- Parse errors ------------------------------------------------------

TEST_F(Front, ParseErrorsGetOneReplyNearTheFailingToken) {
    // The echoed text is the token at which parsing stopped: keywords in lower case, nothing at
    // the end of the query. 1e5 stops at e5 because 1 was already a complete number. Several rows
    // pin down the grammar: NOT NULL goes before PRIMARY KEY, only CHAR takes a length, INSERT
    // needs its column list, and a condition starts with a column.
    struct Case {
        const char *query;
        const char *near;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"select a from t\r\n", "\r"},
        {"SELECT a FROM t WHERE a = 1e5", "e5"},
        {"SELECT a FROM t WHERE a = .5", "."},
        {"SELECT a FROM t WHERE a = - 1", "-"},
        {"SELECT a FROM t WHERE a == 1", "="},
        {"SELECT a FROM t WHERE a = 'abc", "'"},
        {"SELECT a FROM SELECT", "select"},
        {"Select * From Order", "order"},
        {"SELECT a FROM t WHERE a = 1 AND b", ""},
        {"CREATE TABLE t (a INT PRIMARY KEY NOT NULL)", "not"},
        {"CREATE TABLE t (a CHAR(10) NOT x)", "x"},
        {"CREATE TABLE t (a CHAR)", ")"},
        {"CREATE TABLE t (a INT(4))", "("},
        {"CREATE TABLE t ()", ")"},
        {"CREATE TABLE t (a INT, b INT", ""},
        {"CREATE TABLE t.u (a INT)", "."},
        {"INSERT INTO t VALUES (1)", "values"},
        {"INSERT INTO t (a) VALUES (1 2)", "2"},
        {"SELECT a FROM t WHERE (a = 1)", "("},
        {"SELECT a FROM t WHERE NOT a = 1", "not"},
        {"SELECT a FROM t WHERE 1 = a", "1"},
        {"SELECT a FROM t ORDER BY a WHERE a = 1", "where"},
        {"SELECT a, * FROM t", "*"},
        {"SELECT a FROM t.x", "."},
        {"SELECT a FROM t NOT NULL", "not"},
        {"UPDATE t SET a = b", "b"},
        {"DROP TABLE t;", ";"},
        {"SELECT a FROM t SELECT a FROM t", "select"},
        {"DELETE FROM t WHERE a = 1 b", "b"},
    };
    // Many of these queries fail after part of their lists has been built, so the checks in
    // query() also prove that an abandoned parse cleans up.
    for (const Case &c : cases)
        expectRefused(c.query, parseError(c.near));
}

// The generator's own wording never reaches a client.
TEST_F(Front, StackOverflowIsReportedInTheClassicWords) {
    // Reading one token puts "deep" in yytext, the text the error reply is expected to quote.
    initScanner("deep");
    ASSERT_EQ(yylex(), IDENT);
    yyerror(fds[0], "memory exhausted");
    debugFree(yylval.text, veskUnit, __LINE__);
    EXPECT_EQ(readReplies(), std::vector<std::string>{"-1:parser stack overflow near \"deep\"\n"});
}

TEST_F(Front, EchoedTokenIsCutToFitOnePacket) {
    std::string literal = "'" + std::string(40000, 'x') + "'";
    // The condition is complete after the 1, so the long literal is the unexpected token that gets
    // echoed.
    std::vector<std::string> replies = query("SELECT a FROM t WHERE a = 1 " + literal);
    ASSERT_EQ(replies.size(), 1u);
    const std::string &r = replies[0];
    // The token gives way, not the frame around it: the reply fills the packet exactly and still
    // ends with the closing quote and newline.
    EXPECT_EQ(r.size(), static_cast<size_t>(MAX_PACKET_LEN));
    EXPECT_EQ(r.substr(0, 22), "-1:parse error near \"'");
    EXPECT_EQ(r.substr(r.size() - 2), "\"\n");
}

// ---- The lists handed to the statements --------------------------------

TEST_F(Front, StatementsGetTheirLists) {
    // How to read the expected texts: a condition is link:name op value, with link 0 for the
    // first, 1 after AND and 2 after OR. Operators are 1 for =, 2 <, 3 >, 4 <>, 5 <=, 6 >=, 7 LIKE
    // and 8 NOT LIKE. An ordering ends in the token code of ASC (279) or DESC (280), with ASC when
    // none is written. Column flags are 1 for NOT NULL and 3 for a primary key. Surplus INSERT
    // values are dropped, and columns without a value stay empty.
    struct Case {
        const char *query;
        const char *ran;
    } cases[] = {
        {"SELECT * FROM t", "select t | * | | | w1 d0"},
        {"select all *, a from t", "select t | * a | | | w1 d0"},
        {"CREATE TABLE t (a CHAR(10) NOT NULL PRIMARY KEY, b INT, c REAL, d smallint not null, "
         "u.e integer)",
         "create t | a[2,10,3] b[1,4,0] c[3,8,0] d[1,4,1] u.e[1,4,0] | | | w0 d0"},
        {"SELECT DISTINCT a, t.b FROM t, u WHERE a = 1 AND b LIKE 'x%' OR c NOT LIKE 'y' "
         "ORDER BY a, u.b DESC, c ASC",
         "select t,u | a t.b | 0:a 1 int:1 1:b 7 char:x% 2:c 8 char:y | a:279 u.b:280 c:279 | "
         "w0 d1"},
        {"SELECT a FROM t WHERE a < 1 AND a > 2 AND a <= 3 AND a >= 4 AND a <> 5 AND a = NULL "
         "AND t.a = u.b",
         "select t | a | 0:a 2 int:1 1:a 3 int:2 1:a 5 int:3 1:a 6 int:4 1:a 4 int:5 1:a 1 null "
         "1:t.a 1 ident:u.b | | w0 d0"},
        {"INSERT INTO t (a, b) VALUES ('x', NULL)", "insert t | a=char:x b=null | | | w0 d0"},
        {"INSERT INTO t (a) VALUES (1, 2, 3)", "insert t | a=int:1 | | | w0 d0"},
        {"INSERT INTO t (a, b) VALUES (1)", "insert t | a=int:1 b | | | w0 d0"},
        {"UPDATE t SET a = 'x', b = NULL, c = 2.5 WHERE d >= e",
         "update t | a=char:x b=null c=real:2.5 | 0:d 6 ident:e | | w0 d0"},
        {"DELETE FROM t WHERE a <> -7", "delete t | | 0:a 4 int:-7 | | w0 d0"},
        {"DELETE FROM t", "delete t | | | | w0 d0"},
        {"DROP TABLE t", "drop t | | | | w0 d0"},
        {"select a\nfrom t # the rest is comment", "select t | a | | | w0 d0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(runOne(c.query), c.ran) << c.query;
}

TEST_F(Front, LiteralsAreDecoded) {
    // Backslashes are doubled for C++, so the first literal reaches the scanner as 'a\tb'. An
    // unknown escape yields the character itself: \q becomes q. Integers beyond 32 bits are held
    // at the nearest limit, so 2147483648 becomes 2147483647, and longer digit strings end at the
    // same limits.
    struct Case {
        const char *literal;
        const char *value;
    } cases[] = {
        {"'a\\tb'", "char:a\tb"},
        {"'it\\'s'", "char:it's"},
        {"'a\\\\b'", "char:a\\b"},
        {"'\\b\\n\\r\\q'", "char:\b\n\rq"},
        {"'two words'", "char:two words"},
        {"''", "char:"},
        {"-7", "int:-7"},
        {"+5", "int:5"},
        {"2147483647", "int:2147483647"},
        {"2147483648", "int:2147483647"},
        {"-2147483649", "int:-2147483648"},
        {"99999999999999999999999", "int:2147483647"},
        {"-99999999999999999999999", "int:-2147483648"},
        {"3.25", "real:3.25"},
        {"-0.5", "real:-0.5"},
        {"1.", "real:1"},
        {"null", "null"},
    };
    for (const Case &c : cases) {
        std::string q = std::string("INSERT INTO t (a) VALUES (") + c.literal + ")";
        EXPECT_EQ(runOne(q), std::string("insert t | a=") + c.value + " | | | w0 d0") << q;
    }
}

// The literal length is the token as written, quotes and backslashes too.
TEST_F(Front, CharLiteralKeepsItsWrittenLength) {
    // The token is 7 characters long: two outer quotes, i, t, the backslash, the inner quote and
    // s. The decoded value has only 4, so the two lengths must not be mixed up.
    Value *v = veskCreateValue("'it\\'s'", VALUE_CHAR, 7);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->val.charVal, "it's");
    EXPECT_EQ(v->literalLength, 7);
    freeValue(v);
}

// ---- Names and column limits ------------------------------------------

TEST_F(Front, NameLimits) {
    // The suffix is the length of each name. Columns and the table part of a qualified column may
    // have 20 characters, of which 19 are kept; 21 are refused. The table a statement works on is
    // stricter: 19 pass and 20 are refused.
    const std::string n19(19, 'n'), n20 = n19 + "x", n21 = n20 + "y";
    const std::string t19(19, 't'), t20 = t19 + "u", t21 = t20 + "v";

    EXPECT_EQ(runOne("SELECT " + n20 + " FROM " + t19),
              "select " + t19 + " | " + n19 + " | | | w0 d0");
    EXPECT_EQ(runOne("CREATE TABLE t (" + n20 + " INT)"),
              "create t | " + n19 + "[1,4,0] | | | w0 d0");
    // A 20-character column is found under the same 19 characters in a
    // condition (both sides) and an ordering as in the definition.
    EXPECT_EQ(runOne("SELECT a FROM t WHERE " + t20 + "." + n20 + " = " + t20 + "." + n20 +
                     " ORDER BY " + t20 + "." + n20),
              "select t | a | 0:" + t19 + "." + n19 + " 1 ident:" + t19 + "." + n19 + " | " + t19 +
                  "." + n19 + ":279 | w0 d0");

    const std::string tooLong = "-1:Identifier name '%' too long\n";
    // Takes a copy of the pattern and puts the refused name in place of the % sign.
    auto refusal = [&](const std::string &name) {
        std::string r = tooLong;
        return r.replace(r.find('%'), 1, name);
    };
    expectRefused("SELECT " + n21 + " FROM t", refusal(n21));
    // Both parts are too long here and the reply names the table, so the qualifier is judged
    // before the column.
    expectRefused("SELECT " + t21 + "." + n21 + " FROM t", refusal(t21));
    expectRefused("SELECT a FROM t WHERE a = " + n21, refusal(n21));
    expectRefused("SELECT a FROM " + t20, refusal(t20));
    expectRefused("SELECT a FROM t, " + t20, refusal(t20));
    expectRefused("CREATE TABLE " + t20 + " (a INT)", refusal(t20));
    expectRefused("DROP TABLE " + t20, refusal(t20));
    expectRefused("INSERT INTO " + t20 + " (a) VALUES (1)", refusal(t20));
    expectRefused("UPDATE " + t20 + " SET a = 1", refusal(t20));
    expectRefused("DELETE FROM " + t20, refusal(t20));
    // The refused name may be anything the scanner read; the reply still fits.
    std::vector<std::string> r = query("SELECT " + std::string(40000, 'n') + " FROM t");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), static_cast<size_t>(MAX_PACKET_LEN));
    // The last 11 characters are the closing quote, " too long" and the newline. The name was
    // shortened to make room, and the end of the message survived.
    EXPECT_EQ(r[0].substr(r[0].size() - 11), "' too long\n");
}

TEST_F(Front, ColumnDefinitionsThatCannotBeMade) {
    expectRefused("CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
                  "-1:Can't have multiple primary keys\n");
    // 262143 is the first length refused; 262142 passes below. The 20-digit length is echoed digit
    // for digit, so the reply must use the text as written and not a converted number.
    expectRefused("CREATE TABLE t (a CHAR(262143))", "-1:CHAR length 262143 too large\n");
    expectRefused("CREATE TABLE t (a CHAR(99999999999999999999))",
                  "-1:CHAR length 99999999999999999999 too large\n");
    EXPECT_EQ(runOne("CREATE TABLE t (a CHAR(262142))"), "create t | a[2,262142,0] | | | w0 d0");
    // Lengths below 1 are for CREATE TABLE to judge.
    EXPECT_EQ(runOne("CREATE TABLE t (a CHAR(-1), b CHAR(0))"),
              "create t | a[2,-1,0] b[2,0,0] | | | w0 d0");
    // One primary key per statement: the next query may have its own.
    EXPECT_EQ(runOne("CREATE TABLE t (a INT PRIMARY KEY)"), "create t | a[1,4,3] | | | w0 d0");
}

// ---- Dispatch ----------------------------------------------------------

TEST_F(Front, AccessBitsAreTestedAfterAGoodParse) {
    accessBits = ACCESS_READ;
    EXPECT_EQ(runOne("SELECT a FROM t"), "select t | a | | | w0 d0");
    // Each statement that changes something needs the write bit. The refusal must come before the
    // operation is called, which expectRefused checks through the empty record.
    for (const char *q : {"CREATE TABLE t (a INT)", "DROP TABLE t", "INSERT INTO t (a) VALUES (1)",
                          "DELETE FROM t", "UPDATE t SET a = 1"})
        expectRefused(q, "-1:Access Denied\n");
    // The parse error wins: nothing is tested for a statement that is not one.
    expectRefused("DROP TABLE t;", parseError(";"));

    // The bits are independent: write access alone does not allow a SELECT.
    accessBits = ACCESS_WRITE;
    expectRefused("SELECT a FROM t", "-1:Access Denied\n");
    EXPECT_EQ(runOne("DROP TABLE t"), "drop t | | | | w0 d0");
}

TEST_F(Front, FailuresOfTheStatementAndOfTheConnection) {
    statementFails = true;
    // The text set by the failing operation must come back as the only reply, behind the "-1:"
    // prefix.
    EXPECT_EQ(query("DROP TABLE t"), std::vector<std::string>{"-1:Unknown table \"t\"\n"});
    EXPECT_EQ(ran.size(), 1u);
    statementFails = false;

    // Without a current database the query is refused before any operation runs, even though
    // access is granted.
    setCurrentDB(nullptr);
    expectRefused("SELECT a FROM t", "-1:No current database\n");
}

TEST(ErrorBuffer, LongTextIsCutToTheBuffer) {
    // 500 characters are more than the buffer holds; one byte stays reserved for the terminator.
    setErrorText("%s", std::string(500, 'e').c_str());
    EXPECT_EQ(strlen(errorBuffer), static_cast<size_t>(ERROR_BUFFER_SIZE - 1));
}

// ---- Values made by the row decoder -------------------------------------

TEST(RowValues, FilledFromLittleEndianFieldBytes) {
    // Least significant byte first, this is 0xfffffff9, or -7 as a signed 32-bit number.
    const unsigned char intBytes[] = {0xf9, 0xff, 0xff, 0xff};
    Value *v = fillValue(intBytes, VALUE_INT, 4);
    EXPECT_EQ(v->val.intVal, -7);
    EXPECT_EQ(v->nullFlag, 0);
    freeValue(v);

    // Read from the last byte back, this is the double 0x400a000000000000: 1.625 times 2.
    const unsigned char realBytes[] = {0, 0, 0, 0, 0, 0, 0x0a, 0x40}; // 3.25
    v = fillValue(realBytes, VALUE_REAL, 8);
    EXPECT_EQ(v->val.realVal, 3.25);
    freeValue(v);

    const unsigned char charBytes[] = {'a', 'b', 0, 'z', 'q'};
    // The field is 3 bytes wide, but the value ends at the zero byte, so "z" and "q" beyond the
    // width must not appear.
    v = fillValue(charBytes, VALUE_CHAR, 3);
    EXPECT_STREQ(v->val.charVal, "ab");
    freeValue(v);
    // The 2 bytes are all text, so the copy has to supply its own terminator.
    v = fillValue(charBytes + 3, VALUE_CHAR, 2); // a full field has no terminator
    EXPECT_STREQ(v->val.charVal, "zq");
    freeValue(v);

    v = nullValue();
    EXPECT_EQ(v->nullFlag, 1);
    // A null value has no usable type, so code that handles values must look at nullFlag first.
    EXPECT_EQ(v->type, 0);
    freeValue(v);
    // This test does not use the Front fixture, so it has to check for leftover blocks itself.
    EXPECT_EQ(sqltest::liveBlocks(), 0u);
}

} // namespace
