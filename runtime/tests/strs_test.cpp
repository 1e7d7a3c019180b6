// The string helpers' exact rules: what each trims and how it compares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sqltype.h"
#include "strs.h"

namespace {

// The limit n counts bytes of the source, skipped leading white space included: with "  abcdef"
// and 3, two blanks use up two, so "a" is left. A limit of -1 takes the whole string, while 0 and
// -2 both give an empty result.
TEST(TrimCopy, CountsSkippedWhiteSpaceAgainstTheLimit) {
    struct Case {
        const char *src;
        int n;
        const char *want;
    };
    const Case cases[] = {
        {" \t \t", -1, ""},   {"  ab  ", -1, "ab"},
        {"  abcdef", 3, "a"}, {"\r\n x y \r\n", -1, "x y"},
        {"abc\r", -1, "abc"}, {"abcdef", 4, "abcd"},
        {"abc", 0, ""},       {"abc", -2, ""},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        char dst[32];
        // With no zero byte in the buffer beforehand, a missing terminator shows up in the
        // comparison.
        memset(dst, 'X', sizeof dst);
        int len = trim_copy(c.src, c.n, dst);
        EXPECT_STREQ(dst, c.want) << '"' << c.src << "\" n " << c.n;
        EXPECT_EQ(len, static_cast<int>(strlen(c.want))) << '"' << c.src << "\" n " << c.n;
    }
    char dst[4] = "X";
    EXPECT_EQ(trim_copy(nullptr, -1, dst), 0);
    EXPECT_STREQ(dst, "");
}

// Unlike trim_copy, a carriage return counts as text here at either end, so "line\r\n" loses just
// its newline. The result must start at buf itself, which means the text moves down over the
// leading blanks.
TEST(TrimInPlace, KeepsATrailingCarriageReturn) {
    struct Case {
        const char *text;
        const char *want;
    };
    const Case cases[] = {
        {" \t0005 text \t\n", "0005 text"},
        {"line\r\n", "line\r"},
        {"\r lead", "\r lead"},
        {" \t\n", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        EXPECT_EQ(trim_in_place(buf), buf);
        EXPECT_STREQ(buf, c.want) << '"' << c.text << '"';
    }
}

// strncase_compare tells equal (0) from different (1) and gives no order: "abc" against "ABD"
// yields 1, where strcase_compare yields -1 for such a pair. For "desc" and "describe", 4 bytes
// match, but the fifth sets the terminator against 'r'.
TEST(CaseCompare, PrefixTestAndOrdering) {
    struct NCase {
        const char *a, *b;
        int n, want;
    };
    const NCase ncases[] = {
        {"SELECT", "select", 6, 0}, {"desc", "describe", 4, 0}, {"desc", "describe", 5, 1},
        {"ab", "ab", 10, 0},        {"ab", "xy", 0, 0},         {"abc", "ABD", -1, 1},
        {"abc", "ABC", -1, 0},      {"\xE4", "\xC4", 1, 1},
    };
    for (const NCase &c : ncases)
        EXPECT_EQ(strncase_compare(c.a, c.b, c.n), c.want) << c.a << " " << c.b << " " << c.n;

    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {
        {"7-Sep-94", "7-SEP-94", 0},
        {"abc", "abd", -1},
        {"b", "A", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"\xE4", "a", 1}, // unsigned bytes
        {"a_", "A^", 1},  // '_' (0x5F) sorts above upper-case '^' (0x5E)
    };
    for (const Case &c : cases)
        EXPECT_EQ(strcase_compare(c.a, c.b), c.want) << c.a << " " << c.b;

    EXPECT_EQ(ascii_toupper('q'), 'Q');
    // The byte keeps its bits but comes back as a signed value, 228 - 256 = -28, so it is unfit as
    // a table index.
    EXPECT_EQ(ascii_toupper(0xE4), static_cast<signed char>(0xE4));
}

TEST(RestAfterWord, TakesTheTrimmedRest) {
    struct Case {
        const char *src;
        int upper;
        const char *want;
    };
    const Case cases[] = {
        {"descr  emp  ", 0, "emp"}, {"descr", 0, ""},   {"help\tsel ect\r\n", 1, "SEL ECT"},
        {"x  \xE4q", 1, "\xE4Q"},   {"word   ", 0, ""},
    };
    for (const Case &c : cases) {
        // The old content proves that a line without a rest still writes an empty string.
        char dst[32] = "junk";
        rest_after_word(c.src, dst, sizeof dst, c.upper);
        EXPECT_STREQ(dst, c.want) << '"' << c.src << '"';
    }
    // The size includes the terminator, so 4 bytes hold three characters of the rest.
    char small[4];
    rest_after_word("cmd abcdef", small, sizeof small, 0);
    EXPECT_STREQ(small, "abc");
}

// The sweep also catches a code wrongly accepted, and a true result has to equal 1.
TEST(NumericType, OnlyFloatMoneyIntegerNumeric) {
    for (int code = 0; code <= 11; code++)
        EXPECT_EQ(is_numeric_type(code), code == 1 || code == 2 || code == 6 || code == 9) << code;
}

} // namespace
