// WHERE evaluation, LIKE translation and ORDER BY comparison on real rows.
#include "storage_doubles.h"

#include <gtest/gtest.h>

#include <functional>

using namespace stg;

namespace {

// One stored row of t: i 5, c 'abc', r 2.5, n and d without value, e a high byte.
struct CondTable {
    Home home;
    CacheEntry *t = nullptr;
    std::vector<unsigned char> row;
    // Builds the row in memory through the same binding and filling steps an insert uses, without
    // writing it to the table file. The buffer starts as zeros, so n and d, which get no value,
    // keep a clear flag and zero data. EXPECT is used because ASSERT cannot return from a
    // constructor.
    CondTable() {
        EXPECT_EQ(create("t", {column("i", VALUE_INT, 4), column("c", VALUE_CHAR, 3),
                               column("r", VALUE_REAL, 8), column("n", VALUE_INT, 4),
                               column("d", VALUE_CHAR, 3), column("e", VALUE_CHAR, 3)}),
                  0);
        t = loadStatementTable("t", "db");
        FieldDef *values =
            chain<FieldDef>({target("i", intVal(5), "t"), target("c", charVal("abc"), "t"),
                             target("r", realVal(2.5), "t"), target("e", charVal("\xe9"), "t")});
        int offs[MAX_FIELDS];
        EXPECT_EQ(setupFields(t, offs, values, nullptr), 0);
        row.assign(static_cast<size_t>(t->rowLen), 0);
        fillRow(row.data(), values, offs);
        freeFields(values);
    }
    // Runs before the members are destroyed, so the table is released while home still exists.
    ~CondTable() { releaseStatementTables(); }
    // Takes the condition list over and frees it on every path. The result is 1 for a match, 0 for
    // none and -1 for an error, whether binding or matching raised it. Fields must be qualified
    // before setupConds binds them, and a row is matched only if the binding worked.
    int match(Cond *conds) {
        int offs[MAX_FIELDS];
        qualifyConds("t", conds);
        int r = setupConds(t, offs, conds, nullptr);
        if (r == 0)
            r = matchRow(t, row.data(), conds, offs);
        freeConds(conds);
        return r;
    }
};

// The cases fix how NULL compares: it equals a field without value and sorts below any value, so
// "i > NULL" holds and "n < NULL" does not. Against a literal, a field without value counts as 0
// or as the empty text.
TEST(Where, CasesOnOneRow) {
    struct Case {
        const char *what;
        std::function<Cond *()> conds;
        int expected;
        const char *error;
    } cases[] = {
        {"no conditions", [] { return nullptr; }, 1, ""},
        {"i = 5", [] { return cond("i", OP_EQ, intVal(5)); }, 1, ""},
        {"i <> 5", [] { return cond("i", OP_NE, intVal(5)); }, 0, ""},
        {"i < 6", [] { return cond("i", OP_LT, intVal(6)); }, 1, ""},
        {"i >= 6", [] { return cond("i", OP_GE, intVal(6)); }, 0, ""},
        {"n without value = 0", [] { return cond("n", OP_EQ, intVal(0)); }, 1, ""},
        {"n = NULL", [] { return cond("n", OP_EQ, nullVal()); }, 1, ""},
        {"i = NULL", [] { return cond("i", OP_EQ, nullVal()); }, 0, ""},
        {"n >= NULL", [] { return cond("n", OP_GE, nullVal()); }, 1, ""},
        {"n < NULL", [] { return cond("n", OP_LT, nullVal()); }, 0, ""},
        {"i > NULL", [] { return cond("i", OP_GT, nullVal()); }, 1, ""},
        {"d LIKE NULL", [] { return cond("d", OP_LIKE, nullVal()); }, 1, ""},
        {"c LIKE NULL", [] { return cond("c", OP_LIKE, nullVal()); }, 0, ""},
        {"c NOT LIKE NULL", [] { return cond("c", OP_NOT_LIKE, nullVal()); }, 1, ""},
        {"CHAR(3) 'abc' = 'abcdef'", [] { return cond("c", OP_EQ, charVal("abcdef")); }, 1, ""},
        {"c > 'ab'", [] { return cond("c", OP_GT, charVal("ab")); }, 1, ""},
        {"c < 'abd'", [] { return cond("c", OP_LT, charVal("abd")); }, 1, ""},
        {"high byte below ASCII", [] { return cond("e", OP_LT, charVal("a")); }, 1, ""},
        {"d without value = ''", [] { return cond("d", OP_EQ, charVal("")); }, 1, ""},
        {"REAL > int literal", [] { return cond("r", OP_GT, intVal(2)); }, 1, ""},
        {"r = 2.5", [] { return cond("r", OP_EQ, realVal(2.5)); }, 1, ""},
        {"c LIKE 'a%'", [] { return cond("c", OP_LIKE, charVal("a%")); }, 1, ""},
        {"c NOT LIKE 'a%'", [] { return cond("c", OP_NOT_LIKE, charVal("a%")); }, 0, ""},
        {"i = 'x'", [] { return cond("i", OP_EQ, charVal("x")); }, -1,
         "Bad type for comparison of 'i'"},
        {"type test before LIKE test", [] { return cond("i", OP_LIKE, charVal("x")); }, -1,
         "Bad type for comparison of 'i'"},
        {"i LIKE 1", [] { return cond("i", OP_LIKE, intVal(1)); }, -1,
         "Can't perform LIKE on int value"},
        {"r NOT LIKE 1", [] { return cond("r", OP_NOT_LIKE, intVal(1)); }, -1,
         "Can't perform LIKE on real value"},
        {"c = 5", [] { return cond("c", OP_EQ, intVal(5)); }, -1, "Bad type for comparison of 'c'"},
        {"i = 1 OR i = 5",
         [] {
             return chain<Cond>(
                 {cond("i", OP_EQ, intVal(1)), cond("i", OP_EQ, intVal(5), BOOL_OR)});
         },
         1, ""},
        {"i = 5 AND i = 1",
         [] {
             return chain<Cond>(
                 {cond("i", OP_EQ, intVal(5)), cond("i", OP_EQ, intVal(1), BOOL_AND)});
         },
         0, ""},
        {"a OR b AND c is (a OR b) AND c",
         [] {
             // Conditions are joined strictly from left to right: (true OR false) AND false gives
             // 0. With the usual precedence of AND over OR the same list would give 1.
             return chain<Cond>({cond("i", OP_EQ, intVal(5)), cond("i", OP_EQ, intVal(1), BOOL_OR),
                                 cond("c", OP_EQ, charVal("zzz"), BOOL_AND)});
         },
         0, ""},
        {"a later error fails a settled row",
         [] {
             // The first condition is already false, so the AND could be settled without the
             // second. The broken pattern must still be reported, which means that evaluation does
             // not stop early.
             return chain<Cond>(
                 {cond("i", OP_EQ, intVal(1)), cond("c", OP_LIKE, charVal("("), BOOL_AND)});
         },
         -1, "Evaluation of LIKE clause failed"},
        {"i = t.i", [] { return cond("i", OP_EQ, identVal("t", "i")); }, 1, ""},
        {"c = c, qualified on the way", [] { return cond("c", OP_EQ, identVal("", "c")); }, 1, ""},
        {"i = n, n without value", [] { return cond("i", OP_EQ, identVal("", "n")); }, 0, ""},
        {"r < i, the int read as a real", [] { return cond("r", OP_LT, identVal("", "i")); }, 1,
         ""},
        {"c = i", [] { return cond("c", OP_EQ, identVal("", "i")); }, -1,
         "Bad type for comparison of 'c'"},
        {"i = nosuch", [] { return cond("i", OP_EQ, identVal("", "nosuch")); }, -1,
         "Unknown field 't.nosuch'"},
        {"unknown condition field", [] { return cond("zz", OP_EQ, intVal(1)); }, -1,
         "Unknown field in where clause \"zz\""},
    };
    CondTable ct;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the last message, so that a case which fails without setting one cannot pass on
        // the text of the case before.
        errorBuffer[0] = '\0';
        EXPECT_EQ(ct.match(c.conds()), c.expected);
        // The error column is compared only for cases that expect -1, so the empty texts of the
        // others are not checked.
        if (c.expected < 0) {
            EXPECT_EQ(error(), c.error);
        }
    }
}

TEST(Where, LiteralsKeepTheirConversionForLaterRows) {
    CondTable ct;
    // The conditions name their table themselves because this test calls setupConds directly,
    // without the qualifying step that match() makes.
    Cond *c = chain<Cond>(
        {cond("r", OP_GT, intVal(2), 0, "t"), cond("n", OP_EQ, nullVal(), BOOL_AND, "t")});
    int offs[MAX_FIELDS];
    ASSERT_EQ(setupConds(ct.t, offs, c, nullptr), 0);
    EXPECT_EQ(matchRow(ct.t, ct.row.data(), c, offs), 1);
    // Matching changes the literal inside the list: the integer 2 has become the real 2.0 to suit
    // the column r. The NULL literal likewise takes the integer type of n.
    EXPECT_EQ(c->value->type, VALUE_REAL);
    EXPECT_EQ(c->value->val.realVal, 2.0);
    EXPECT_EQ(c->next->value->type, VALUE_INT);
    // A second row would meet the literals in their converted form, so matching again must give
    // the same answer and not convert them twice.
    EXPECT_EQ(matchRow(ct.t, ct.row.data(), c, offs), 1);
    freeConds(c);
}

TEST(Where, UnqualifiedReferenceOnATemporaryTable) {
    CondTable ct;
    // On an ordinary table a bare field name on the right side of a comparison is given the
    // table's name. A temporary table does not do this, so the name stays unqualified.
    CacheEntry *tmp = createTmpTable(ct.t, nullptr, nullptr);
    ASSERT_NE(tmp, nullptr);
    Cond *c = cond("i", OP_EQ, identVal("", "i"), 0, "t");
    int offs[MAX_FIELDS];
    // Binding accepts the condition. The bare name is refused only when a row is matched, so a
    // caller has to check the result of matchRow as well.
    ASSERT_EQ(setupConds(tmp, offs, c, nullptr), 0);
    EXPECT_EQ(matchRow(tmp, ct.row.data(), c, offs), -1);
    EXPECT_EQ(error(), "Unqualified field in comparison");
    freeConds(c);
    freeTmpTable(tmp);
}

// A pattern must cover the whole text and is case-sensitive. Some characters keep their meaning
// from regular expressions: "?", brackets, parentheses and "|" work, while ".", "+", "{" and a
// bare "*" stand for themselves. A backslash makes "%" and "_" literal, but turns "*" into a
// repeat. "^a|b$" matches "axx" because its first branch only asks for a leading "a".
TEST(Like, PatternTranslation) {
    struct Case {
        const char *pattern;
        std::string text;
        int expected;
    } cases[] = {
        {"a%", "abc", 1},       {"a_c", "abc", 1},   {"a_c", "ac", 0},   {"a.c", "abc", 0},
        {"a.c", "a.c", 1},      {"%", "", 1},        {"ABC", "abc", 0},  {"a\\%", "a%", 1},
        {"a\\%", "ab", 0},      {"a\\_", "a_", 1},   {"a\\_", "ab", 0},  {"ab\\", "ab", 1},
        {"a?", "a", 1},         {"a?", "", 1},       {"a+", "a+", 1},    {"a+", "aa", 0},
        {"a*", "aaa", 0},       {"a\\*", "aaa", 1},  {"[ab]c", "bc", 1}, {"[^a]c", "ac", 0},
        {"(ab|cd)e", "cde", 1}, {"x{2}", "x{2}", 1}, {"x{2}", "xx", 0},  {"{", "{", 1},
        {"a)", "a)", 1},        {"a%b", "a\nb", 1},  {"a_b", "a\nb", 1}, {"^a|b$", "axx", 1},
        {"abc", "abcd", 0},     {"(", "(", -1},      {"[a", "[a", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        // Two NUL bytes stand for the padding of a field wider than its text. They are counted in
        // the length passed on, so the match has to end at the first NUL: "a_c" must not fail on
        // the padding of "abc".
        std::string field = c.text + std::string(2, '\0');
        EXPECT_EQ(likeMatch(reinterpret_cast<const unsigned char *>(field.data()), c.pattern,
                            static_cast<int>(field.size())),
                  c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(error(), "Evaluation of LIKE clause failed");
        }
    }
}

TEST(Like, FieldTextEndsAtItsLengthAndLongPatternsAreRefused) {
    // The array has no closing NUL, as in a CHAR field that is full. Given the length 3, only
    // "abc" may be seen, so the pattern "abcd" fails although the fourth byte is there.
    const unsigned char full[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(likeMatch(full, "abc", 3), 1);
    EXPECT_EQ(likeMatch(full, "abcd", 3), 0);
    std::string pattern(600, '.'); // every '.' doubles in the expression
    EXPECT_EQ(likeMatch(full, pattern.c_str(), 3), -1);
    EXPECT_EQ(error(), "LIKE pattern too long");
}

TEST(Order, CompareRows) {
    Home home;
    ASSERT_EQ(create("o", {column("k", VALUE_CHAR, 2), column("v", VALUE_INT, 4),
                           column("r", VALUE_REAL, 8)}),
              0);
    CacheEntry *o = loadTableDef("o", "db");
    ASSERT_NE(o, nullptr);
    // Makes a row image in memory without inserting it, since the comparison needs only the bytes
    // and the offsets.
    auto makeRow = [&](const char *k, int v, double r) {
        FieldDef *f = chain<FieldDef>({target("k", charVal(k), "o"), target("v", intVal(v), "o"),
                                       target("r", realVal(r), "o")});
        int offs[MAX_FIELDS];
        EXPECT_EQ(setupFields(o, offs, f, nullptr), 0);
        std::vector<unsigned char> row(static_cast<size_t>(o->rowLen), 0);
        fillRow(row.data(), f, offs);
        freeFields(f);
        return row;
    };
    auto ascii = makeRow("a", 1, -1.5), high = makeRow("\xe9", 2, -1.5),
         same = makeRow("a", 1, -1.5);
    // Binds the items, compares the rows and frees the items, so each call needs a new list.
    auto order = [&](OrderItem *items, const std::vector<unsigned char> &x,
                     const std::vector<unsigned char> &y) {
        int offs[MAX_FIELDS];
        EXPECT_EQ(setupOrder(o, offs, items), 0);
        int r = compareRows(x.data(), y.data(), items, offs);
        freeOrder(items);
        return r;
    };
    // ORDER BY puts the high byte after "a", while the WHERE cases above find it smaller than "a".
    // The two comparisons differ and must not be merged into one without changing results.
    EXPECT_LT(order(orderItem("k", ORDER_ASC, "o"), ascii, high), 0) << "texts order unsigned";
    EXPECT_GT(order(orderItem("k", ORDER_DESC, "o"), ascii, high), 0);
    EXPECT_LT(order(orderItem("v", ORDER_ASC, "o"), ascii, high), 0);
    EXPECT_EQ(
        order(chain<OrderItem>({orderItem("r", ORDER_ASC, "o"), orderItem("k", ORDER_ASC, "o")}),
              ascii, same),
        0);
    // Both rows hold -1.5 in r, so the first item ties and the second decides. Ascending, 1 comes
    // before 2; DESC turns the sign round.
    EXPECT_GT(
        order(chain<OrderItem>({orderItem("r", ORDER_ASC, "o"), orderItem("v", ORDER_DESC, "o")}),
              ascii, high),
        0);
    int offs[MAX_FIELDS];
    OrderItem *k = orderItem("k", ORDER_ASC, "o");
    ASSERT_EQ(setupOrder(o, offs, k), 0);
    // A null pointer stands for a row that is not there. Under this ascending key it sorts after a
    // real row, and two of them are equal.
    EXPECT_EQ(compareRows(ascii.data(), nullptr, k, offs), -1);
    EXPECT_EQ(compareRows(nullptr, ascii.data(), k, offs), 1);
    EXPECT_EQ(compareRows(nullptr, nullptr, k, offs), 0);
    freeOrder(k);
}

TEST(Binding, ListLimitsAndFirstMatch) {
    Home home;
    ASSERT_EQ(create("b", {column("x", VALUE_INT, 4), column("x", VALUE_CHAR, 2)}), 0);
    CacheEntry *b = loadTableDef("b", "db");
    ASSERT_NE(b, nullptr);
    int offs[MAX_FIELDS];
    FieldDef *f = chain<FieldDef>({target("x", nullptr, "b")});
    ASSERT_EQ(setupFields(b, offs, f, nullptr), 0);
    EXPECT_EQ(f->type, VALUE_INT) << "two columns of one name: the first binds";
    // Offsets count from the start of the row data, which leaves out the active byte that leads
    // each record in the file, so the first column is at 0. The array was not initialised, so the
    // -1 after the last entry is written by setupFields as an end mark.
    EXPECT_EQ(offs[0], 0);
    EXPECT_EQ(offs[1], -1);
    freeFields(f);

    // Builds a list of n equal elements of whatever type the factory returns, so that one helper
    // serves fields, conditions and order items. decltype only asks for the type and does not call
    // the factory.
    auto many = [](int n, auto make) {
        decltype(make()) head = nullptr;
        for (int i = 0; i < n; i++) {
            auto e = make();
            e->next = head;
            head = e;
        }
        return head;
    };
    // Forty entries pass and forty-one are refused, in all three kinds of list. All of them name
    // the same column, so it is the entries that are counted and not the different columns.
    for (int n : {40, 41}) {
        SCOPED_TRACE(n);
        int expect = n == 40 ? 0 : -1;
        FieldDef *fl = many(n, [] { return target("x", nullptr, "b"); });
        EXPECT_EQ(setupFields(b, offs, fl, nullptr), expect);
        if (expect) {
            EXPECT_EQ(error(), "Too many fileds in query");
        }
        freeFields(fl);
        Cond *cl = many(n, [] { return cond("x", OP_EQ, intVal(1), BOOL_AND, "b"); });
        EXPECT_EQ(setupConds(b, offs, cl, nullptr), expect);
        if (expect) {
            EXPECT_EQ(error(), "Too many fields in condition");
        }
        freeConds(cl);
        OrderItem *ol = many(n, [] { return orderItem("x", ORDER_ASC, "b"); });
        EXPECT_EQ(setupOrder(b, offs, ol), expect);
        if (expect) {
            EXPECT_EQ(error(), "Too many fields in order specification");
        }
        freeOrder(ol);
    }
    OrderItem *bad = orderItem("y", ORDER_ASC, "b");
    EXPECT_EQ(setupOrder(b, offs, bad), -1);
    EXPECT_EQ(error(), "Unknown field in order clause \"y\"");
    freeOrder(bad);
    // The table does have a column x, but the field asks for it in table c, so the table name has
    // to match too.
    FieldDef *other = target("x", nullptr, "c");
    EXPECT_EQ(setupFields(b, offs, other, nullptr), -1);
    EXPECT_EQ(error(), "Unknown field \"c.x\"");
    freeFields(other);

    // The wildcard stands at the head and is replaced, so the list may begin with a new element
    // and the returned pointer must be kept. The result has three entries: two for the columns
    // that share the name x and one for the x listed after the wildcard.
    FieldDef *star = chain<FieldDef>({target("*"), target("x", nullptr, "b")});
    star = expandWildcard(b, star);
    std::string names;
    for (FieldDef *e = star; e; e = e->next)
        names += std::string(e->table) + "." + e->name + " ";
    EXPECT_EQ(names, "b.x b.x b.x ");
    freeFields(star);
}

} // namespace
