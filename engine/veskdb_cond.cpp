// Condition evaluation, LIKE and row ordering. Conditions compare text as
// signed bytes and ORDER BY as unsigned bytes: the two orders differ on
// purpose and existing clients rely on both.
#include "veskdb_cond.h"

#include <regex.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "debug.h"
#include "veskdb_bind.h"

namespace {

// Limit on the translated expression, anchors included, not on the pattern. Each % takes two
// characters, so 510 of them give 1022 and pass, while 511 give 1024 and are refused.
constexpr size_t LIKE_EXPR_SIZE = 1024;

// Set by flagLikeError and cleared by likeMatch before each compile, so one failed pattern does
// not spoil the next.
int likeError;

// The right side of one condition for one row: the literal itself, or a
// field of the same row decoded into a working copy.
struct RightSide {
    // Points at the literal or at copy below, whose text in turn points into the string. A filled
    // RightSide must therefore not be copied or outlive evalCond's use of it.
    Value *value = nullptr;
    Value copy{};
    std::string text;
};

// Returns -1 with the error set, or 0 with rs.value filled in. That value is still null when the
// condition has none, which evalCond must check.
int resolveRight(CacheEntry *table, const unsigned char *row, Cond *c, RightSide &rs) {
    Value *v = c->value;
    if (!v || v->type != VALUE_IDENT) {
        rs.value = v;
        return 0;
    }
    Ident *id = v->val.identVal;
    if (id->table[0] == '\0') {
        if (table->isTemp) {
            setErrorText("Unqualified field in comparison");
            return -1;
        }
        // The name is stored in the condition itself, so later rows find it already qualified.
        snprintf(id->table, sizeof id->table, "%s", table->table);
    }
    int off = 0;
    FieldDef *d = findField(table, id->table, id->name, &off);
    if (!d) {
        setErrorText("Unknown field '%s.%s'", id->table, id->name);
        return -1;
    }
    const unsigned char *slot = row + off;
    // A slot is a has-value byte followed by the data. For a null field only the flag is set;
    // evalCond supplies the type.
    if (slot[0] == 0) {
        rs.copy.nullFlag = 1;
    } else {
        rs.copy.type = d->type;
        if (d->type == VALUE_INT) {
            rs.copy.val.intVal = getFieldInt(slot + 1);
        } else if (d->type == VALUE_REAL) {
            rs.copy.val.realVal = getFieldReal(slot + 1);
        } else {
            const char *text = reinterpret_cast<const char *>(slot + 1);
            // Text that fills its field has no terminator, so the length bounds the search and the
            // string adds the zero that compareChar relies on.
            rs.text.assign(text, strnlen(text, d->length));
            rs.copy.val.charVal = rs.text.data();
        }
    }
    rs.value = &rs.copy;
    return 0;
}

// Returns 1 or 0 for the test and -1 with the error set, so callers must check for a negative
// result before using it as a truth value.
int evalCond(CacheEntry *table, const unsigned char *row, Cond *c, int offset) {
    RightSide rs;
    if (resolveRight(table, row, c, rs) < 0)
        return -1;
    Value *v = rs.value;
    if (!v) {
        setErrorText("Bad type for comparison of '%s'", c->name);
        return -1;
    }
    // Both conversions stay on a literal for the following rows.
    if (v->nullFlag)
        v->type = c->type;
    // Only this direction converts: a REAL field compared with 5 is tested against 5.0, while an
    // INT field compared with 5.5 fails the type check below.
    if (c->type == VALUE_REAL && v->type == VALUE_INT) {
        intToReal(v);
    }
    if (v->type != c->type) {
        setErrorText("Bad type for comparison of '%s'", c->name);
        return -1;
    }
    const unsigned char *slot = row + offset;
    bool like = c->op == OP_LIKE || c->op == OP_NOT_LIKE;
    if (v->nullFlag) {
        // Against NULL the test is on the has-value byte; LIKE and NOT LIKE
        // then act as = and <>.
        int op = c->op == OP_LIKE ? OP_EQ : c->op == OP_NOT_LIKE ? OP_NE : c->op;
        // A field with a value has a nonzero byte here, so = NULL gives 0 and <> NULL gives 1; for
        // a null field the results swap.
        return compareInt(slot[0], 0, op);
    }
    switch (c->type) {
    case VALUE_INT:
        if (like) {
            setErrorText("Can't perform LIKE on int value");
            return -1;
        }
        return compareInt(getFieldInt(slot + 1), v->val.intVal, c->op);
    case VALUE_REAL:
        if (like) {
            setErrorText("Can't perform LIKE on real value");
            return -1;
        }
        return compareReal(getFieldReal(slot + 1), v->val.realVal, c->op);
    default:
        return compareChar(slot + 1, v->val.charVal ? v->val.charVal : "", c->op, c->length);
    }
}

// SQL pattern to an anchored extended expression. Braces are escaped so that
// they stay literal: the pattern syntax has no intervals.
bool translateLike(const char *pattern, std::string &expr) {
    // The anchors make the pattern cover the whole text: a%_b.c becomes ^a.*.b\.c$.
    expr = "^";
    for (size_t i = 0; pattern[i]; i++) {
        char ch = pattern[i];
        if (ch == '\\') {
            // A backslash at the very end has nothing to escape and is dropped.
            if (pattern[i + 1] == '\0')
                break;
            ch = pattern[++i];
            if (ch == '{' || ch == '}')
                expr += '\\';
            expr += ch;
            continue;
        }
        switch (ch) {
        case '%':
            expr += ".*";
            break;
        case '_':
            expr += '.';
            break;
        case '*':
        case '+':
        case '.':
        case '{':
        case '}':
            expr += '\\';
            expr += ch;
            break;
        default:
            // Other characters keep their meaning in the expression, so brackets still form a set:
            // [ab]% becomes ^[ab].*$.
            expr += ch;
        }
    }
    expr += '$';
    return expr.size() < LIKE_EXPR_SIZE;
}

} // namespace

void flagLikeError(const char *) {
    likeError = 1;
}

// Returns 1 for a match, 0 for none and -1 with the error set. The pattern is translated and
// compiled again on each call, so for each row tested.
int likeMatch(const unsigned char *field, const char *pattern, int length) {
    std::string expr;
    if (!translateLike(pattern, expr)) {
        setErrorText("LIKE pattern too long");
        return -1;
    }
    likeError = 0;
    const char *raw = reinterpret_cast<const char *>(field);
    std::string text(raw, strnlen(raw, length));
    regex_t re;
    int rc = regcomp(&re, expr.c_str(), REG_EXTENDED | REG_NOSUB);
    char message[128];
    if (rc != 0) {
        regerror(rc, &re, message, sizeof message);
        flagLikeError(message);
    } else {
        rc = regexec(&re, text.c_str(), 0, nullptr, 0);
        if (rc != 0 && rc != REG_NOMATCH) {
            regerror(rc, &re, message, sizeof message);
            flagLikeError(message);
        }
        // Freed only on this branch, because a failed regcomp leaves nothing in re that may be
        // passed to regfree.
        regfree(&re);
    }
    if (likeError) {
        setErrorText("Evaluation of LIKE clause failed");
        return -1;
    }
    return rc == 0 ? 1 : 0;
}

// An operator outside the six compares as false, not as an error.
template <typename T> static int compareNumbers(T a, T b, int op) {
    switch (op) {
    case OP_EQ:
        return a == b;
    case OP_LT:
        return a < b;
    case OP_GT:
        return a > b;
    case OP_NE:
        return a != b;
    case OP_LE:
        return a <= b;
    case OP_GE:
        return a >= b;
    default:
        return 0;
    }
}

int compareInt(int32_t a, int32_t b, int op) {
    return compareNumbers(a, b, op);
}

int compareReal(double a, double b, int op) {
    return compareNumbers(a, b, op);
}

int compareChar(const unsigned char *field, const char *text, int op, int length) {
    if (op == OP_LIKE)
        return likeMatch(field, text, length);
    if (op == OP_NOT_LIKE) {
        int r = likeMatch(field, text, length);
        // A plain negation would turn the error result -1 into 0 and hide the failed pattern from
        // matchRow.
        return r < 0 ? -1 : !r;
    }
    int d = 0;
    for (int i = 0; i < length; i++) {
        // Bytes from 128 up count as negative: 0xE9 is -23, below z at 122, while compareRows sees
        // 233 and puts it above. A shorter text is not read past its terminator, since there the
        // field byte either differs or is zero too, and both end the loop.
        d = static_cast<signed char>(field[i]) - static_cast<signed char>(text[i]);
        if (d != 0 || field[i] == 0)
            break;
    }
    return compareInt(d, 0, op);
}

int matchRow(CacheEntry *table, const unsigned char *row, Cond *conds, const int *offsets) {
    VESK_TRACE("matchRow()");
    // With no conditions each row matches. For true OR true AND false the result goes 1, 1, 0,
    // where the usual precedence of AND would give 1. The offsets run in step with the list, and
    // the first condition's link is ignored.
    int result = 1;
    int i = 0;
    // Strictly left to right, every condition evaluated: a OR b AND c is
    // (a OR b) AND c, and a failing later condition fails the row.
    for (Cond *c = conds; c; c = c->next, i++) {
        int r = evalCond(table, row, c, offsets[i]);
        if (r < 0)
            return -1;
        if (c == conds)
            result = r;
        else if (c->link == BOOL_AND)
            result = result && r;
        else if (c->link == BOOL_OR)
            result = result || r;
        else
            result = r;
    }
    return result;
}

int compareRows(const unsigned char *a, const unsigned char *b, OrderItem *order,
                const int *offsets) {
    VESK_TRACE("compareRows()");
    // A missing row sorts after a present one. This is settled before the direction is looked at,
    // so DESC does not move it to the front.
    if (a && !b)
        return -1;
    if (!a && b)
        return 1;
    if (!a)
        return 0;
    int i = 0;
    for (OrderItem *o = order; o; o = o->next, i++) {
        const unsigned char *fa = a + offsets[i] + 1;
        const unsigned char *fb = b + offsets[i] + 1;
        int r = 0;
        if (o->type == VALUE_INT) {
            int32_t x = getFieldInt(fa), y = getFieldInt(fb);
            // Comparing twice avoids the overflow of x - y, as with 2000000000 and -2000000000.
            r = (x > y) - (x < y);
        } else if (o->type == VALUE_REAL) {
            double x = getFieldReal(fa), y = getFieldReal(fb);
            r = (x > y) - (x < y);
        } else {
            for (int k = 0; k < o->length && r == 0; k++) {
                r = (fa[k] > fb[k]) - (fa[k] < fb[k]);
                // The bytes are equal if both end here; what lies behind the terminator must not
                // affect the order.
                if (fa[k] == 0)
                    break;
            }
        }
        // Reversed for each item on its own, so a DESC, b sorts b upwards among equal a.
        if (o->direction == ORDER_DESC)
            r = -r;
        if (r != 0)
            return r;
    }
    return 0;
}
