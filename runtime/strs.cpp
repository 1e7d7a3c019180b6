// String helpers: trimming copies, case-blind comparison and the rest of a
// statement after its first word.
#include "strs.h"

#include <cstdio>
#include <cstring>

#include "strfile.h"

namespace {

bool is_blank_tab(char c) {
    return c == ' ' || c == '\t';
}
bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void append(char *dst, size_t dstsize, size_t &len, const char *text) {
    size_t n = strlen(text);
    // Cuts the text so that the terminator still fits: with dstsize 10 and len 7, two more
    // characters are taken. dstsize must be at least 1.
    if (len + n >= dstsize)
        n = dstsize - 1 - len;
    memcpy(dst + len, text, n);
    len += n;
    dst[len] = '\0';
}

} // namespace

int trim_copy(const char *src, int n, char *dst) {
    dst[0] = '\0';
    if (src == nullptr || *src == '\0' || (n <= 0 && n != -1))
        return 0;
    // Remembered separately, because the loop below counts n down even when it started as -1.
    bool unlimited = n == -1;
    // Skipped characters use up n: with n = 4, two blanks followed by "abcd" give "ab".
    while (*src != '\0' && is_white(*src) && (unlimited || n > 0)) {
        src++;
        n--;
    }
    int len = 0;
    while (src[len] != '\0' && (unlimited || len < n)) {
        dst[len] = src[len];
        len++;
    }
    dst[len] = '\0';
    while (len > 0 && is_white(dst[len - 1]))
        dst[--len] = '\0';
    return len;
}

char *trim_in_place(char *text) {
    size_t skip = 0;
    while (is_blank_tab(text[skip]))
        skip++;
    size_t len = strlen(text + skip);
    // The two ranges overlap, hence memmove; len + 1 takes the terminator along.
    memmove(text, text + skip, len + 1);
    while (len > 0 && (is_blank_tab(text[len - 1]) || text[len - 1] == '\n'))
        text[--len] = '\0';
    return text;
}

int ascii_toupper(int c) {
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 'A';
    // Gives a byte one value however it was passed: 0xE4 comes back as -28 from both 228 and -28.
    return static_cast<signed char>(c);
}

int strncase_compare(const char *a, const char *b, int n) {
    for (int i = 0; n < 0 || i < n; i++) {
        if (ascii_toupper(a[i]) != ascii_toupper(b[i]))
            return 1;
        // The characters are known to be equal here, so both texts end together.
        if (a[i] == '\0')
            return 0;
    }
    return 0;
}

int strcase_compare(const char *a, const char *b) {
    for (;; a++, b++) {
        // Unsigned again, so that bytes from 0x80 up sort after ASCII and not before it as
        // negative numbers.
        unsigned char x = static_cast<unsigned char>(ascii_toupper(*a));
        unsigned char y = static_cast<unsigned char>(ascii_toupper(*b));
        if (x != y)
            return x < y ? -1 : 1;
        if (x == '\0')
            return 0;
    }
}

void rest_after_word(const char *src, char *dst, size_t dstsize, int upper) {
    dst[0] = '\0';
    while (*src != '\0' && !is_white(*src))
        src++;
    while (is_white(*src))
        src++;
    size_t len = 0;
    for (; *src != '\0' && len + 1 < dstsize; src++) {
        char c = *src;
        dst[len++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    dst[len] = '\0';
    while (len > 0 && is_white(dst[len - 1]))
        dst[--len] = '\0';
}

int catalog_type_filter(char *dst, size_t dstsize, const char *letters, int backend_type) {
    dst[0] = '\0';
    if (strstr(letters, "-dba") != nullptr)
        return 0;
    char column[500] = "";
    int column_id = 0;
    switch (backend_type) {
    case 0:
        column_id = 29;
        break;
    case 1:
        column_id = 38;
        break;
    case 2:
        column_id = 49;
        break;
    case 4:
        column_id = 61;
        break;
    case 5:
        column_id = 71;
        break;
    case 6:
        column_id = 76;
        break;
    default:
        break;
    }
    if (column_id != 0)
        snprintf(column, sizeof column, "%s", strfile_msg(column_id)); // msgids: 29 38 49 61 71 76
    char joiner[500];
    snprintf(joiner, sizeof joiner, "%s", strfile_msg(78));
    size_t len = 0;
    for (const char *p = letters; *p != '\0'; p++) {
        char kind = static_cast<char>(ascii_toupper(*p));
        if (kind != 'P' && kind != 'S' && kind != 'T' && kind != 'V')
            continue;
        char pattern[8];
        snprintf(pattern, sizeof pattern, "'%c%%'", kind);
        append(dst, dstsize, len, column);
        append(dst, dstsize, len, " ");
        append(dst, dstsize, len, pattern);
        append(dst, dstsize, len, " ");
        append(dst, dstsize, len, joiner);
        append(dst, dstsize, len, " ");
    }
    // Drop the last joining word with its two blanks.
    size_t tail = strlen(joiner) + 2;
    if (len >= tail)
        dst[len - tail] = '\0';
    return 1;
}
