// The string file: decoding, gaps and bad lines, the revision check, format
// signatures, the install folder and the project's own strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "daemon.h"
#include "nodename.h"
#include "sqltype.h"
#include "strfile.h"
#include "strs.h"

namespace fs = std::filesystem;

namespace {

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A message file in its own directory; load() makes it the install directory.
struct StrFile {
    std::string dir;
    explicit StrFile(const std::string &text) {
        dir = vesktest::make_temp_dir("runtime-strfile");
        std::ofstream(dir + "/tandel.str", std::ios::binary) << text;
    }
    ~StrFile() { vesktest::remove_tree(dir); }
    int load() const {
        copy_installdir(dir.c_str());
        return load_strfile("tandel.str");
    }
};

// Every id from 0 to 226 with the text "text <id>", except where given.
std::string complete_file(const std::map<int, std::string> &special, int skip = -1) {
    std::ostringstream out;
    out << "# comment line\n\n";
    for (int id = 0; id <= 226; id++) {
        if (id == skip)
            continue;
        char head[8];
        snprintf(head, sizeof head, "%04d ", id);
        auto it = special.find(id);
        out << head
            << (it != special.end() ? it->second
                : id == 226         ? "7-Sep-94"
                                    : "text " + std::to_string(id))
            << "\n";
    }
    return out.str();
}

TEST(LoadStrfile, DecodesEscapesAndPlaceholdersAtLookup) {
    StrFile f(complete_file({
        {5, ""},
        {10, "\\101\\q\\e\\\\\\t"},
        {11, "$1$$$A"},
        {12, "ends in blank $"},
        {13, "ab\\000cd"},
        {14, "  keeps   inner blanks\r"},
        {15, "trailing backslash\\"},
        {16, "cut $1 here$"},
    }));
    ASSERT_EQ(f.load(), 0);
    EXPECT_EQ(strfile_count, 227);
    struct Case {
        int id;
        int own_aid;
        const char *want;
    };
    const Case cases[] = {
        {0, 0, "text 0"},
        {5, 0, ""},
        {10, 0, "Aq\x1b\\\t"},
        {11, 0, "\xE4$\xE4"},
        {11, 1, "\xD3$\xD3"},
        {12, 0, "ends in blank  "},
        {13, 0, "ab"},
        {14, 0, "  keeps   inner blanks\r"},
        {15, 0, "trailing backslash"},
        {16, 1, "cut \xD3 here "},
        {226, 0, "7-Sep-94"},
        {-1, 0, "-- StrFile not open ---"},
        {227, 0, " Incompatible string file, expected: 7-Sep-94, found: 7-Sep-94,msgid 227"},
        {249, 0, " Incompatible string file, expected: 7-Sep-94, found: 7-Sep-94,msgid 249"},
    };
    for (const Case &c : cases) {
        OwnAID = static_cast<int16_t>(c.own_aid);
        EXPECT_EQ(std::string(strfile_msg(c.id)), c.want)
            << "id " << c.id << " OwnAID " << c.own_aid;
    }
    OwnAID = 0;
}

TEST(LoadStrfile, MissingFileLeavesTheTableAsItWas) {
    StrFile good(complete_file({{7, "still here"}}));
    ASSERT_EQ(good.load(), 0);
    // The directory is switched after a good load, so the failed open has a filled table that it
    // must leave alone.
    copy_installdir("/nonexistent");
    EXPECT_EQ(load_strfile("tandel.str"), -1);
    EXPECT_STREQ(strfile_msg(7), "still here");
}

TEST(LoadStrfile, AGapLeavesItsIdAndTheLastLineMissing) {
    // Without 100 the count is one short of the highest id, so the line
    // of 227 is stored but answers as missing.
    StrFile f(complete_file({}, 100) + "0227 extra\n");
    ASSERT_EQ(f.load(), 0);
    // Id 100 lies below the count of 227 but has no message stored, which differs from a stored
    // empty text such as message 5 in the decoding test. Id 227 fails for the other reason: it is
    // not below the count.
    EXPECT_EQ(std::string(strfile_msg(100)),
              " Incompatible string file, expected: 7-Sep-94, found: 7-Sep-94,msgid 100");
    EXPECT_EQ(std::string(strfile_msg(227)),
              " Incompatible string file, expected: 7-Sep-94, found: 7-Sep-94,msgid 227");
}

TEST(LoadStrfile, IdsThatDoNotFitAreBadLinesSkipped) {
    // 4294967301 wraps to 5 through a 32-bit conversion; -1, 250 and a
    // number beyond long lie outside the table too.
    StrFile f(complete_file({{5, "five"}}) + "4294967301 overflowed id\n" +
              "-1 negative\n0250 too far\n99999999999999999999999 huge\nx12 no id\n");
    ASSERT_EQ(f.load(), 0);
    EXPECT_EQ(strfile_count, 227);
    EXPECT_STREQ(strfile_msg(5), "five");
}

TEST(LoadStrfile, StopsReadingWhenTheTableIsFull) {
    std::string text = complete_file({});
    // The complete file gives 227 messages and this loop 22 more, up to id 248. The line for 249
    // then fills the table at 250.
    for (int id = 227; id < 249; id++)
        text += "0" + std::to_string(id) + " more\n";
    text += "249 short id\n"; // the text still starts in column six
    // The 251st message is not read, so it cannot replace the revision.
    StrFile f(text + "0226 replaced\n");
    ASSERT_EQ(f.load(), 0);
    EXPECT_EQ(strfile_count, 250);
    EXPECT_STREQ(strfile_msg(226), "7-Sep-94");
    EXPECT_STREQ(strfile_msg(248), "more");
    // The reader takes the text by position, not after the first blank: in "249 short id" the s is
    // column five, so the text starts at h.
    EXPECT_STREQ(strfile_msg(249), "hort id");
}

TEST(LoadStrfile, RevisionIsCheckedIgnoringCase) {
    struct Case {
        const char *name;
        std::string file;
        int want_exit; // -1: loads
        const char *want_err;
    };
    // Skipping 3 leaves 226 messages, so id 226 is no longer below the count and the revision
    // check gets the "Incompatible" text in its place. The part after "found:" is the last message
    // below the count, here text 225. With comments only there is no such message and it is empty.
    const Case cases[] = {
        {"capitals", complete_file({{226, "7-SEP-94"}}), -1, ""},
        {"wrong revision", complete_file({{226, "6-Sep-94"}}), 1,
         "String File  incompatible revisions: <7-Sep-94>  <6-Sep-94>\r\n"},
        {"gap hides 226", complete_file({}, 3), 1,
         "String File  incompatible revisions: <7-Sep-94>  < Incompatible string file, "
         "expected: 7-Sep-94, found: text 225,msgid 226>\r\n"},
        {"comments only", "# nothing\n\n#\n", 1,
         "String File  incompatible revisions: <7-Sep-94>  < Incompatible string file, "
         "expected: 7-Sep-94, found: ,msgid 226>\r\n"},
    };
    for (const Case &c : cases) {
        StrFile f(c.file);
        // Runs in a child because a wrong revision ends the process. An accepted file lets the
        // body return, and the child exits with 0.
        Captured got = run_in_child([&] { f.load(); });
        if (c.want_exit < 0)
            EXPECT_TRUE(exited_with(got.status, 0)) << c.name;
        else
            EXPECT_TRUE(exited_with(got.status, c.want_exit)) << c.name;
        EXPECT_EQ(got.err, c.want_err) << c.name;
    }
}

TEST(FormatSignature, NamesTheArgumentKinds) {
    struct Case {
        const char *fmt;
        int want_count;
        const char *want;
    };
    // The result has one letter for each argument taken: i also covers %c and %x, and l, q and z
    // tell the integer sizes apart. Each * takes an int of its own, so "%*d %.*s" gives iiis. %%
    // and %m take no argument, while %n, positional arguments, unknown letters and a lone % are
    // refused with -1.
    const Case cases[] = {
        {"User %s has no account on host %s", 2, "ss"},
        {"errno %d", 1, "i"},
        {"%-5.2f %ld %lld %zu %c %x %p", 7, "flqziip"},
        {"%*d %.*s", 4, "iiis"},
        {"100%% sure", 0, ""},
        {"%m here", 0, ""},
        {"%n", -1, ""},
        {"%1$s", -1, ""},
        {"%y", -1, ""},
        {"%", -1, ""},
    };
    for (const Case &c : cases) {
        char sig[16];
        int n = format_signature(c.fmt, sig, sizeof sig);
        EXPECT_EQ(n, c.want_count) << c.fmt;
        // After a refusal the signature buffer is not looked at; only the -1 counts.
        if (n >= 0) {
            EXPECT_STREQ(sig, c.want) << c.fmt;
        }
    }
}

TEST(StrfileFmt, AMismatchedMessageIsNeverUsedAsTheFormat) {
    StrFile f(complete_file({{139, "User %s unknown on %s"}, {133, "100% root only %d"}}));
    ASSERT_EQ(f.load(), 0);
    char out[200];
    snprintf(out, sizeof out, strfile_fmt(139, "%s %s"), "bob", "vesk-test");
    EXPECT_STREQ(out, "User bob unknown on vesk-test");
    snprintf(out, sizeof out, strfile_fmt(139, "%d"), 5);
    EXPECT_STREQ(out, "User %s unknown on %s (5)");
    snprintf(out, sizeof out, strfile_fmt(133, "%d"), 1);
    EXPECT_STREQ(out, "100% root only %d (1)");
    snprintf(out, sizeof out, strfile_fmt(240, "%s"), "x");
    EXPECT_STREQ(out,
                 " Incompatible string file, expected: 7-Sep-94, found: 7-Sep-94,msgid 240 (x)");
}

TEST(InstallDir, FromProgramPathOrClientKind) {
    struct Case {
        const char *path;
        const char *want;
    };
    // Only an absolute path with a directory before its last slash gives a result. A relative path
    // and a program directly under the root both leave the string empty.
    const Case cases[] = {
        {"/usr/local/kel/bin/vsk_tevsrv", "/usr/local/kel/bin"},
        {"bin/vsk_tevsrv", ""},
        {"/vsk_tevsrv", ""},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so an empty result cannot be mistaken for the directory of the
        // case before.
        installdir[0] = '\0';
        set_installdir(c.path);
        EXPECT_STREQ(installdir, c.want) << c.path;
    }
    // The directory part is 121 characters long, which is refused with -1, and the earlier value
    // must survive.
    std::string too_long = "/" + std::string(120, 'd') + "/prog";
    copy_installdir("/kept");
    EXPECT_EQ(set_installdir(too_long.c_str()), -1);
    EXPECT_STREQ(installdir, "/kept");

    OwnAID = 0;
    init_installdir();
    EXPECT_STREQ(installdir, ".");
    // For this client kind the directory is client_path up to and including its last backslash,
    // whereas set_installdir drops the final slash.
    OwnAID = 2000;
    strcpy(client_path, "C:\\kel\\bin\\app.exe");
    init_installdir();
    EXPECT_STREQ(installdir, "C:\\kel\\bin\\");
    OwnAID = 5;
    init_installdir();
    EXPECT_STREQ(installdir, "C:\\kel\\bin\\");
    OwnAID = 0;
}

TEST(NodeName, IsTheHostName) {
    EXPECT_STREQ(get_nodename(), "vesk-test");
}

// The installation's own file: every id present, and every id that a source
// of the project looks up has a text that fits its call.
class ProjectStrings : public ::testing::Test {
  protected:
    // Loads again before each test, because other tests leave the install directory and the table
    // set from their own files.
    void SetUp() override {
        copy_installdir(RUNTIME_DIR);
        ASSERT_EQ(load_strfile("tandel.str"), 0);
    }
};

TEST_F(ProjectStrings, EveryIdUpToTheRevisionIsPresent) {
    EXPECT_EQ(strfile_count, 227);
    // The count alone would not show a gap made up for by an extra line, so each id is asked for.
    for (int id = 0; id <= 226; id++)
        EXPECT_EQ(std::string(strfile_msg(id)).find("Incompatible string file"), std::string::npos)
            << "id " << id;
    EXPECT_STREQ(strfile_msg(226), "7-Sep-94");
}

// Turns a list such as "12, 40-42" into 12, 40, 41 and 42. Repeated ids collapse in the set, and a
// reversed range such as 9-7 adds nothing.
std::set<int> parse_ids(const std::string &list) {
    std::set<int> ids;
    std::regex item(R"((\d+)(?:-(\d+))?)");
    for (std::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it) {
        int from = std::stoi((*it)[1]);
        int to = (*it)[2].matched ? std::stoi((*it)[2]) : from;
        for (int id = from; id <= to; id++)
            ids.insert(id);
    }
    return ids;
}

TEST_F(ProjectStrings, EveryLookupInTheSourcesFitsItsMessage) {
    const std::regex call(
        R"re(strfile_(msg|fmt)\s*\(\s*([^,()]*?)\s*(?:,\s*"((?:[^"\\]|\\.)*)")?\s*\))re");
    const std::regex any_call(R"(strfile_(msg|fmt)\s*\()");
    const std::regex annotation(R"(msgids:\s*([\d\s,-]+))");
    int checked = 0;
    for (const char *sub : {"runtime", "rdbms"}) {
        fs::path top = fs::path(SOURCE_DIR) / sub;
        if (!fs::exists(top))
            continue;
        for (const auto &entry : fs::recursive_directory_iterator(top)) {
            const fs::path &p = entry.path();
            std::string ext = p.extension();
            std::string rel = p.lexically_relative(SOURCE_DIR);
            // The lookup unit itself and the tests, which use ids of their own files.
            if (!entry.is_regular_file() || rel.find("/tests/") != std::string::npos ||
                p.stem() == "strfile" ||
                (ext != ".cpp" && ext != ".h" && ext != ".y" && ext != ".l"))
                continue;
            std::ifstream in(p);
            std::string line;
            for (int lineno = 1; std::getline(in, line); lineno++) {
                size_t calls =
                    std::distance(std::sregex_iterator(line.begin(), line.end(), any_call),
                                  std::sregex_iterator());
                if (calls == 0)
                    continue;
                std::string where = rel + ":" + std::to_string(lineno);
                std::smatch note;
                bool annotated = std::regex_search(line, note, annotation);
                size_t matched = 0;
                for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end;
                     ++it) {
                    matched++;
                    const std::smatch &m = *it;
                    bool is_fmt = m[1] == "fmt";
                    std::string arg = m[2];
                    std::set<int> ids;
                    if (std::regex_match(arg, std::regex(R"(\d+)")))
                        ids.insert(std::stoi(arg));
                    else if (annotated)
                        ids = parse_ids(note[1]);
                    else
                        ADD_FAILURE() << where << ": id '" << arg
                                      << "' is not a literal; name its ids in a 'msgids:' comment";
                    if (is_fmt && !m[3].matched) {
                        ADD_FAILURE() << where << ": strfile_fmt needs a literal conversions text";
                        continue;
                    }
                    for (int id : ids) {
                        checked++;
                        std::string text = strfile_msg(id);
                        if (text.find("Incompatible string file") != std::string::npos) {
                            ADD_FAILURE() << where << ": message " << id << " is not in tandel.str";
                            continue;
                        }
                        if (!is_fmt) {
                            EXPECT_EQ(text.find('%'), std::string::npos)
                                << where << ": message " << id
                                << " is used as plain text but holds '%': <" << text << ">";
                            continue;
                        }
                        char want[32], have[32];
                        std::string conv = m[3];
                        int nwant = format_signature(conv.c_str(), want, sizeof want);
                        int nhave = format_signature(text.c_str(), have, sizeof have);
                        EXPECT_TRUE(nwant >= 0 && nwant == nhave && strcmp(want, have) == 0)
                            << where << ": message " << id << " <" << text
                            << "> does not take the arguments \"" << conv << "\"";
                    }
                }
                EXPECT_EQ(matched, calls) << where << ": a lookup the check cannot read: " << line;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(ProjectStrings, CatalogFilterJoinsTheTypeConditions) {
    char out[300];
    // The letters are taken in either case and x adds no condition, so "pTx" gives two joined by
    // "or". Type 7 gets just the quoted pattern.
    EXPECT_EQ(catalog_type_filter(out, sizeof out, "pTx", 0), 1);
    EXPECT_STREQ(out, "object_type like 'P%' or object_type like 'T%'");
    EXPECT_EQ(catalog_type_filter(out, sizeof out, "V", 7), 1);
    EXPECT_STREQ(out, " 'V%'");
    // With -dba in the request the result is 0 instead of 1, also when another option stands
    // before it.
    EXPECT_EQ(catalog_type_filter(out, sizeof out, "T-dba", 0), 0);
    EXPECT_EQ(catalog_type_filter(out, sizeof out, "T-x-dba", 0), 0);
}

TEST_F(ProjectStrings, EnvironmentCheckEndsOnAMissingInstallation) {
    std::string home_dir = vesktest::make_temp_dir("runtime-env");
    ASSERT_FALSE(home_dir.empty());
    const char *home = home_dir.c_str();
    std::string interfaces = home_dir + "/interfaces";
    struct Case {
        const char *name;
        int type;
        const char *sybase; // value of SYBASE, or null for unset
        bool make_file;
        bool fatal;
        std::string want_err;
    };
    std::string msg12 = strfile_msg(12);
    const Case cases[] = {
        {"the SQL engine", 7, nullptr, false, false, ""},
        {"type out of range", 8, nullptr, false, true,
         "Checking environment Unknown database backend type 8\r\n"},
        {"negative type", -1, nullptr, false, true,
         "Checking environment Unknown database backend type -1\r\n"},
        {"variable unset", 3, nullptr, false, true, "Error: " + msg12 + "\r\n"},
        {"entry missing", 3, home, false, true, "Error: " + msg12 + "\r\n"},
        {"entry present", 3, home, true, false, ""},
    };
    for (const Case &c : cases) {
        Captured got = run_in_child([&] {
            if (c.sybase)
                setenv("SYBASE", c.sybase, 1);
            else
                unsetenv("SYBASE");
            if (c.make_file)
                std::ofstream(interfaces) << "server\n";
            check_environment(c.type);
        });
        EXPECT_TRUE(exited_with(got.status, c.fatal ? 1 : 0)) << c.name;
        EXPECT_EQ(got.err, c.want_err) << c.name;
    }
    vesktest::remove_tree(home_dir);
}

} // namespace
