// The two 256-byte character maps between database and client, loaded from
// a map file, and the fixed conversions between the ISO, Adobe, HP and IBM
// character sets.
#include "charmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errstdou.h"
#include "strfile.h"
#include "strs.h"

// Both tables are all zeros until load_char_map has filled them; text mapped before that would
// come out empty.
unsigned char map_to_client[256];
unsigned char map_to_db[256];

namespace {

// ISO 8859-1 0xA0..0xFF
const unsigned char ISO_TO_HP_UPPER[96] = {
    0xA0, 0xB8, 0xBF, 0xBB, 0xBA, 0xBC, 0x7C, 0xBD, 0xAB, 0x5F, 0xF9, 0xFB, 0xF6, 0xF6, 0x5F, 0xB0,
    0xB3, 0xFE, 0x5F, 0x5F, 0xA8, 0xF3, 0xF4, 0xF2, 0x5F, 0x5F, 0xFA, 0xFD, 0xF7, 0xF8, 0xF5, 0xB9,
    0xA1, 0xE0, 0xA2, 0xE1, 0xD8, 0xD0, 0xD3, 0xB4, 0xA3, 0xDC, 0xA4, 0xA5, 0xE6, 0xE5, 0xA6, 0xA7,
    0xE3, 0xB6, 0xE8, 0xE7, 0xDF, 0xE9, 0xDA, 0x5F, 0xD2, 0xAD, 0xED, 0xAE, 0xDB, 0xB2, 0xF0, 0xDE,
    0xC8, 0xC4, 0xC0, 0xE2, 0xCC, 0xD4, 0xD7, 0xB5, 0xC9, 0xC5, 0xC1, 0xCD, 0xD9, 0xD5, 0xD1, 0xDD,
    0xE4, 0xB7, 0xCA, 0xC6, 0xC2, 0xEA, 0xCE, 0x5F, 0xD6, 0xCB, 0xC7, 0xC3, 0xCF, 0xB2, 0xF1, 0xEF,
};
// ISO 8859-1 0xA0..0xFF
const unsigned char ISO_TO_IBM_UPPER[96] = {
    0xA0, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xB3, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0, 0xA9, 0xEE,
    0xF8, 0xF1, 0xFD, 0xFC, 0xF0, 0xE6, 0xF4, 0xFE, 0xF7, 0xFB, 0xA7, 0xAF, 0xAC, 0xAB, 0xF3, 0xA8,
    0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
    0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E, 0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE7, 0xE1,
    0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xD0, 0xA4, 0x95, 0xA2, 0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE8, 0x98,
};

// The suite's own set keeps the German letters at these places; the ISO
// 8859-1 codes of the same letters follow.
const unsigned char ADOBE_LETTERS[7] = {0xD3, 0xE6, 0xF0, 0xFB, 0x82, 0x92, 0x98};
// Paired by index with ADOBE_LETTERS: 0xD3 there and 0xE4 here are the same letter. Both arrays
// must keep the same length and order.
const unsigned char ISO_LETTERS[7] = {0xE4, 0xF6, 0xFC, 0xDF, 0xC4, 0xD6, 0xDC};

struct FixedTables {
    unsigned char iso2hp[256], iso2ibm[256], adobe2iso[256], iso2adobe[256], adobe2hp[256],
        adobe2ibm[256];
};

// Builds the two ISO tables and the two between ISO and the suite's set first, then derives the
// rest by going through ISO.
FixedTables build_fixed_tables() {
    FixedTables t;
    for (int b = 0; b < 256; b++) {
        unsigned char c = static_cast<unsigned char>(b);
        t.iso2hp[b] = t.iso2ibm[b] = c;
        // The upper tables start at 0xA0, so 0xE4 reads entry 68. Bytes 0x80 to 0x9F have no entry
        // and stay as they are.
        if (b >= 0xA0) {
            t.iso2hp[b] = ISO_TO_HP_UPPER[b - 0xA0];
            t.iso2ibm[b] = ISO_TO_IBM_UPPER[b - 0xA0];
        }
        // Only the German letters have a known place in the suite's set.
        t.adobe2iso[b] = t.iso2adobe[b] = b < 0x80 ? c : '_';
    }
    for (int i = 0; i < 7; i++) {
        t.adobe2iso[ADOBE_LETTERS[i]] = ISO_LETTERS[i];
        t.iso2adobe[ISO_LETTERS[i]] = ADOBE_LETTERS[i];
    }
    // Needs the finished adobe2iso table, letters included. Byte 0xD3 becomes 0xE4 and then entry
    // 68 of the upper table, while an unknown byte such as 0x90 becomes '_', which the second step
    // leaves alone.
    for (int b = 0; b < 256; b++) {
        t.adobe2hp[b] = t.iso2hp[t.adobe2iso[b]];
        t.adobe2ibm[b] = t.iso2ibm[t.adobe2iso[b]];
    }
    return t;
}

const FixedTables &fixed() {
    static const FixedTables tables = build_fixed_tables();
    return tables;
}

// With n > 0 neither buffer need hold a terminator within its n bytes.
int traced_length(const char *text, int n) {
    return static_cast<int>(n > 0 ? strnlen(text, static_cast<size_t>(n)) : strlen(text));
}

// The input is traced before mapping because out may be the same buffer, whose old text is then
// gone.
void convert(const char *name, char *out, const char *in, int n, const unsigned char *table) {
    trace_log(2, "%s inbuf <%.*s>\n", name, traced_length(in, n), in);
    map_chars(out, in, table, n);
    trace_log(2, "%s outbuf <%.*s>\n", name, traced_length(out, n), out);
}

// One mapping number: hexadecimal, "0x" allowed. Entry 0 stays 0 since
// every element text's terminator passes through it.
bool parse_byte(const char *&p, unsigned &value) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(p, &end, 16);
    if (end == p || errno != 0 || v < 1 || v > 0xFF)
        return false;
    p = end;
    value = static_cast<unsigned>(v);
    return true;
}

} // namespace

// With n of 0 or less the source must be terminated, as nothing else stops the loop. With n 10,
// the text "AB" writes three bytes and leaves the rest of dst untouched.
void map_chars(char *dst, const char *src, const unsigned char *table, int n) {
    for (int i = 0; n <= 0 || i < n; i++) {
        // A plain char may be signed, and a byte above 0x7F would then give a negative index.
        unsigned char b = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(table[b]);
        // Tests the source byte, saved before the write, so mapping in place works; coming after
        // the write, it lets the terminator be copied too.
        if (b == 0)
            break;
    }
}

void load_char_map(const char *dir, const char *file, unsigned char *to_client,
                   unsigned char *to_db, const char *title) {
    for (int b = 0; b < 256; b++)
        to_client[b] = to_db[b] = static_cast<unsigned char>(b);
    if (file == nullptr)
        file = "asql_map.tbl";
    size_t dirlen = strlen(dir);
    char path[1024];
    snprintf(path, sizeof path, "%s%s%s", dir, dirlen > 0 && dir[dirlen - 1] == '/' ? "" : "/",
             file);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        trace_log(1, "Can't open char mapping file: %s, %d\n", path, errno);
        return;
    }
    char line[500];
    int lineno = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        trim_in_place(line);
        if (line[0] == '\0' || line[0] == '#')
            continue;
        const char *p = line;
        unsigned x, y;
        if (!parse_byte(p, x) || !parse_byte(p, y)) {
            char prefix[STRFILE_TEXT_SIZE];
            snprintf(prefix, sizeof prefix, "%s", strfile_msg(5));
            report_message(title, "%s Incorrect mapping input in: %s line: %d\n", prefix, path,
                           lineno);
            continue;
        }
        if (x < 0x80 || y < 0x80)
            report_message(title, "%s 7 bit mapping in: %s line: %d", strfile_msg(6), path, lineno);
        to_client[x] = static_cast<unsigned char>(y);
        to_db[y] = static_cast<unsigned char>(x);
    }
    fclose(f);
}

void adobe2iso(char *out, const char *in, int n) {
    convert("adobe2iso", out, in, n, fixed().adobe2iso);
}
void iso2adobe(char *out, const char *in, int n) {
    convert("iso2adobe", out, in, n, fixed().iso2adobe);
}
void iso2hp(char *out, const char *in, int n) {
    convert("iso2hp", out, in, n, fixed().iso2hp);
}
void adobe2hp(char *out, const char *in, int n) {
    convert("adobe2hp", out, in, n, fixed().adobe2hp);
}
void iso2ibm(char *out, const char *in, int n) {
    convert("iso2ibm", out, in, n, fixed().iso2ibm);
}
void adobe2ibm(char *out, const char *in, int n) {
    convert("adobe2ibm", out, in, n, fixed().adobe2ibm);
}
