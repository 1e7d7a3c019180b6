// Character map files and their bad lines, map_chars, and the fixed
// conversions between character sets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capture.h"
#include "charmap.h"
#include "daemon.h"
#include "errstdou.h"
#include "nodename.h"
#include "strfile.h"

namespace fs = std::filesystem;

namespace {

const char TITLE[] = "Tandel's Querydock";

class CharMap : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        // The warnings lead with messages 5 and 6 of the installation's file.
        copy_installdir(RUNTIME_DIR);
        ASSERT_EQ(load_strfile("tandel.str"), 0);
        dir = vesktest::make_temp_dir("runtime-charmap");
    }
    void TearDown() override { vesktest::remove_tree(dir); }
    std::string write(const std::string &text) {
        std::ofstream(dir + "/sql_map.tbl", std::ios::binary) << text;
        return dir + "/sql_map.tbl";
    }
    std::string load() {
        return capture_stderr(
            [&] { load_char_map(dir.c_str(), "sql_map.tbl", map_to_client, map_to_db, TITLE); });
    }
    // Entries that are not the identity, as "xx>yy" pairs.
    static std::string changed(const unsigned char *table) {
        std::string out;
        for (int b = 0; b < 256; b++)
            if (table[b] != b) {
                char pair[8];
                snprintf(pair, sizeof pair, "%02x>%02x ", b, table[b]);
                out += pair;
            }
        return out;
    }
};

TEST_F(CharMap, AppliesLinesBothWaysAndReloadsFromTheIdentity) {
    // Leading blanks, a 0x prefix, a tab and trailing words are all accepted. fc comes twice: the
    // later line wins towards the client (fc>9a), but 81 and 9a both keep mapping back to fc.
    write("# database client\n\n  e4 84\n0xF6\t0x94 trailing words\nfc 81\nfc 9a\n");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(changed(map_to_client), "e4>84 f6>94 fc>9a ");
    EXPECT_EQ(changed(map_to_db), "81>fc 84>e4 94>f6 9a>fc ");

    // A missing file gives no warning and still resets both tables, so nothing from the first load
    // lingers.
    fs::remove(dir + "/sql_map.tbl");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(changed(map_to_client), "");
    EXPECT_EQ(changed(map_to_db), "");
}

TEST_F(CharMap, BadLinesAreWarnedAboutAndSkipped) {
    std::string path = write("# comment counts\n"
                             "e4\n"
                             "zz 84\n"
                             "100 84\n"
                             "e4 1ff\n"
                             "0 84\n"
                             "e4 0\n"
                             "-1 84\n"
                             "41 c1\n");
    std::string bad =
        std::string(TITLE) + " Error: Incorrect mapping input in: " + path + " line: ";
    std::string want;
    for (int line = 2; line <= 8; line++)
        want += bad + std::to_string(line) + "\n\r\n";
    want += std::string(TITLE) + " Warning: 7 bit mapping in: " + path + " line: 9\r\n";
    EXPECT_EQ(load(), want);
    // Only the 7-bit line is applied; entry 0 and the tables' ends stay intact.
    EXPECT_EQ(changed(map_to_client), "41>c1 ");
    EXPECT_EQ(changed(map_to_db), "c1>41 ");
}

TEST(MapChars, StopsAtTheTerminatorOrAfterNBytes) {
    unsigned char table[256];
    for (int b = 0; b < 256; b++)
        table[b] = static_cast<unsigned char>(b);
    table['a'] = 'A';
    table[0] = '#'; // shows whether the terminator went through the table
    struct Case {
        int n;
        const char *want; // the destination's 6 bytes
    };
    // With n 3 the copy stops before the terminator. With n 4 the terminator is mapped too and
    // arrives as '#'. Zero and negative limits run up to and including the terminator, giving the
    // same result as 4.
    const Case cases[] = {
        {3, "AbA..."}, {4, "AbA#.."}, {0, "AbA#.."}, {-5, "AbA#.."}, {2, "Ab...."},
    };
    for (const Case &c : cases) {
        char dst[7] = "......";
        map_chars(dst, "aba", table, c.n);
        EXPECT_EQ(std::string(dst, 6), c.want) << "n " << c.n;
    }
    char same[] = "banana";
    // Source and destination may be the same buffer. The limit of 6 leaves the old terminator
    // alone, which the table would otherwise turn into '#'.
    map_chars(same, same, table, 6);
    EXPECT_STREQ(same, "bAnAnA");
}

TEST(FixedConversions, GermanLettersAndListedExceptions) {
    struct Case {
        void (*convert)(char *, const char *, int);
        const char *name;
        const char *in;
        const char *want;
    };
    // Bytes with no listed counterpart, such as 85, pass through unchanged. The adobe2hp and
    // adobe2ibm results agree with going through ISO: D3 becomes E4, and E4 becomes CC or 84.
    const Case cases[] = {
        {adobe2iso, "adobe2iso", "\xD3\xE6\xF0\xFB\x82\x92\x98z", "\xE4\xF6\xFC\xDF\xC4\xD6\xDCz"},
        {iso2adobe, "iso2adobe", "\xE4\xF6\xFC\xDF\xC4\xD6\xDCz", "\xD3\xE6\xF0\xFB\x82\x92\x98z"},
        {iso2hp, "iso2hp", "\xE4\xDD\xA6\xAD\xA9\x85", "\xCC\xB2\x7C\xF6\x5F\x85"},
        {iso2ibm, "iso2ibm", "\xE4\xA0\xA6\xDE\xFE\x85", "\x84\xA0\xB3\xE7\xE8\x85"},
        {adobe2hp, "adobe2hp", "\xD3\xFB", "\xCC\xDE"},
        {adobe2ibm, "adobe2ibm", "\xD3\xFB\x82", "\x84\xE1\x8E"},
    };
    for (const Case &c : cases) {
        char out[16];
        c.convert(out, c.in, 0);
        EXPECT_STREQ(out, c.want) << c.name;
    }
}

// A limited conversion writes no terminator, so its trace lines must stop
// at the limit too; the buffers here have no byte beyond it.
TEST(FixedConversions, TraceLinesStayWithinTheLimit) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    debug_level = 2;
    debug_log = log;
    auto in = std::make_unique<char[]>(3);
    auto out = std::make_unique<char[]>(3);
    memcpy(in.get(), "a\xE4z", 3);
    iso2adobe(out.get(), in.get(), 3);
    // A limit of 0 runs to the terminator, so this writes two bytes, CC and the null, over the
    // first result.
    iso2hp(out.get(), "\xE4", 0);
    // The log globals are cleared before the stream is closed, so later tests do not write to it.
    debug_level = 0;
    debug_log = nullptr;
    EXPECT_EQ(std::string(out.get(), 1), "\xCC");
    // Also flushes the pending trace text and lets the stream change from writing to reading.
    rewind(log);
    char text[200];
    size_t got = fread(text, 1, sizeof text, log);
    EXPECT_EQ(std::string(text, got), "iso2adobe inbuf <a\xE4z>\niso2adobe outbuf <a\xD3z>\n"
                                      "iso2hp inbuf <\xE4>\niso2hp outbuf <\xCC>\n");
    fclose(log);
}

} // namespace
