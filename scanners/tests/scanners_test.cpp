// Runs the built scanner programs on small sources in a temporary directory
// and compares their output files and messages byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"

namespace {

using vesktest::read_file;
using vesktest::write_file;

// One scanner program as the tests see it. files_per_source is also the number of lines a scanned
// source adds to the symbol file: with 2, the symbol records file comes first and the highlight
// records file second; with 1, there is only the highlight records file.
struct Program {
    const char *name;
    const char *path;
    const char *extension;
    const char *first_prefix; // of the first file generated per source
    size_t files_per_source;
};

const Program macroscan{"macroscan", MACROSCAN_BIN, ".mac", "se", 2};
const Program scriptscan{"scriptscan", SCRIPTSCAN_BIN, ".tcl", "st", 2};
const Program highlighter{"highlighter", HIGHLIGHTER_BIN, ".cpp", "hc", 1};
const Program all_programs[] = {macroscan, scriptscan, highlighter};

// What a run leaves behind. When fork or waitpid fails, status keeps its -1, which matches no
// expected status.
struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Departures from an ordinary run, applied by run() in the child between fork and execv, so the
// test process itself keeps its descriptors, mask, environment and user.
struct RunOptions {
    std::string stdin_path = "/dev/null";
    std::vector<std::string> env; // "NAME=value"
    // The value -1 leaves the user alone; any other needs root, since run() pairs it with
    // effective user 0.
    uid_t real_uid = static_cast<uid_t>(-1);
    bool stdout_unread = false;     // standard output is a pipe nobody reads
    std::function<bool()> in_child; // runs just before the program starts
    mode_t umask = 022;
    std::vector<int> closed; // standard descriptors the program starts without
};

// Forks, prepares the child, replaces it with the program and waits for its end. A set-up step
// that fails leaves through its own status from 120 to 125, so it shows up as a wrong exit status
// where 0 or 1 is expected. The child enters dir before it opens the capture files by their full
// names, so dir must be an absolute path.
Result run(const std::string &dir, const Program &prog, std::vector<std::string> args,
           const RunOptions &opt = {}) {
    // args is taken by value because the program path goes in front as argv[0]. Messages that
    // begin with the program's name therefore begin with prog.path.
    args.insert(args.begin(), prog.path);
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // Sources, -s and -n can then be given relative to dir, and the generated names in the
        // symbol file come out relative as well.
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        int in = open(opt.stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(121);
        // The descriptors duplicated here stay open at their higher numbers and are inherited by
        // the program. A test that counts free descriptors has to close them itself.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        int unread[2];
        // With the read end closed before the program starts, a write to standard output raises
        // SIGPIPE or, where that is ignored, fails with EPIPE. The capture file then stays empty.
        if (opt.stdout_unread &&
            (pipe(unread) != 0 || close(unread[0]) != 0 || dup2(unread[1], 1) != 1))
            _exit(124);
        // An ignored signal stays ignored across execv, so a test process that ignores SIGPIPE
        // would otherwise pass that on and hide the effect of the closed pipe.
        if (opt.stdout_unread)
            signal(SIGPIPE, SIG_DFL); // as a reader's shell would leave it
        umask(opt.umask);
        // This must follow the dup2 calls, which would open the descriptors again. A closed number
        // is the lowest one free, so the next file the program opens receives it.
        for (int fd : opt.closed)
            close(fd);
        // The hook runs with the standard descriptors in place and before the real user changes,
        // so limits and mounts it sets up are the ones the program starts with.
        if (opt.in_child && !opt.in_child())
            _exit(125);
        // putenv keeps the pointer and not a copy. The strings belong to opt, which stays alive
        // until execv copies the environment.
        for (const std::string &e : opt.env)
            putenv(const_cast<char *>(e.c_str()));
        // Real user as given, effective user 0: the state of a set-user-ID root program started by
        // an ordinary user.
        if (opt.real_uid != static_cast<uid_t>(-1) && setreuid(opt.real_uid, 0) != 0)
            _exit(122);
        // The pointers lead into the strings of args, so args must not change from here to execv.
        // The list ends with the null pointer execv requires.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be flushed a second time.
        _exit(123);
    }
    Result r;
    int ws = 0;
    // A program killed by SIGPIPE, signal 13, gives 128 + 13 = 141, which cannot be mistaken for
    // the 0 or 1 of a normal end.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid)
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    // Removed so that the capture files do not stay among the files of the test's directory.
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// Splits at newlines and drops them. Empty text gives no lines, and a last line without a newline
// still counts: for "a\nb" the second search finds nothing, nl becomes 3, "b" is added and pos 4
// ends the loop. Tests rely on this to count names in the symbol file.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: it would match at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// compare cuts the range to the length of s, so a string shorter than the prefix is simply
// unequal.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Owns a directory tree for the length of a scope. The destructor also runs when a failed ASSERT
// returns early from a test. Pass it by reference, because a copy would remove the same tree when
// it goes.
class TempDir {
  public:
    TempDir() : path_(vesktest::make_temp_dir("scanners")) {}
    // A folder right under base, for what another user must reach: the
    // folders above the usual temporary one may be closed to that user.
    explicit TempDir(const std::string &base) : path_(vesktest::make_temp_dir("scanners", base)) {}
    ~TempDir() { vesktest::remove_tree(path_); }
    const std::string &path() const { return path_; }
    // Plain joining with one slash. A trailing slash in name survives, so dir / "env/" can serve
    // as a prefix that matches only what lies inside env.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The generated file names are random: the rendering shows the highlight
// records file, where a record names it, as HIGHLIGHTS.
std::string render_outputs(const TempDir &dir, const Result &r,
                           const std::vector<std::string> &names) {
    // The section headings are part of the .expected files, so a change here means changing all of
    // those as well.
    std::string text = "-- stdout\n" + r.out;
    // The highlight file is last in both layouts, so back() finds it whether there are one or two
    // names. names must not be empty.
    std::string highlights = names.back();
    if (names.size() == 2)
        text += "-- symbol records\n" +
                replace_all(read_file(dir / names[0]), highlights, "HIGHLIGHTS");
    text += "-- highlight records\n" +
            replace_all(read_file(dir / highlights), highlights, "HIGHLIGHTS");
    return text;
}

// fixture is the base name shared by the input, such as macroscan/macros.mac, and its expected
// rendering, macroscan/macros.expected.
struct FixtureCase {
    const Program *program;
    const char *fixture;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it for the parameter in
// failure messages, in place of a dump of the struct's bytes.
void PrintTo(const FixtureCase &c, std::ostream *os) {
    *os << c.program->name << "/" << c.fixture;
}

class Fixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(Fixture, WritesExactRecords) {
    const Program &prog = *GetParam().program;
    std::string base = std::string(FIXTURES_DIR) + "/" + prog.name + "/" + GetParam().fixture;
    std::string source = std::string(GetParam().fixture) + prog.extension;
    TempDir dir;
    // The source is copied under its bare name, because the program repeats the path it was given
    // in its progress line and records. The expected files then do not depend on where the
    // fixtures lie.
    write_file(dir / source, read_file(base + prog.extension));

    Result r = run(dir.path(), prog, {"-s", "sym", "-n", "out", source});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> names = lines_of(read_file(dir / "sym"));
    // Fatal on purpose: render_outputs below takes names.back() and, for two files, names[0].
    ASSERT_EQ(names.size(), prog.files_per_source);
    for (const std::string &name : names) {
        EXPECT_TRUE(starts_with(name, "out/")) << name;
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        // 0644 is 0666 with the default mask 022 of RunOptions taken away.
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
    EXPECT_EQ(render_outputs(dir, r, names), read_file(base + ".expected"));
}

// A new entry needs both its input and its .expected file under the folder of its program. The
// same fixture name may appear under several programs, as keyword_list does.
const FixtureCase fixture_cases[] = {
    {&macroscan, "varlists"},
    {&macroscan, "formats"},
    {&macroscan, "macros"},
    {&macroscan, "empty"},
    {&macroscan, "heads"},
    {&macroscan, "keyword_list"},
    {&scriptscan, "keyword_list"},
    {&scriptscan, "class_escapes"},
    {&highlighter, "keyword_list"},
    {&highlighter, "escapes"},
    {&macroscan, "blanks"},
    {&scriptscan, "blanks"},
    {&scriptscan, "class"},
    {&scriptscan, "comments"},
    {&scriptscan, "keywords"},
    {&scriptscan, "lastcomment"},
    {&scriptscan, "empty"},
    {&highlighter, "functions"},
    {&highlighter, "classes"},
    {&highlighter, "strings"},
    {&highlighter, "unbalanced"},
    {&highlighter, "unterminated_comment"},
    {&highlighter, "unterminated_class"},
    {&highlighter, "lastline"},
    {&highlighter, "final_backslash"},
    {&highlighter, "empty"},
};

INSTANTIATE_TEST_SUITE_P(Sources, Fixture, testing::ValuesIn(fixture_cases),
                         [](const testing::TestParamInfo<FixtureCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name once. Program and fixture are joined, as in
                             // macroscan_blanks, because the fixture name alone repeats between
                             // programs.
                             return std::string(info.param.program->name) + "_" +
                                    info.param.fixture;
                         });

// One command line with the exact text expected on both output streams, so a message that moves to
// the other stream fails as well.
struct CommandLineCase {
    std::vector<std::string> args;
    const char *out;
    const char *err; // "{prog}" stands for the program path
    int status;
};

TEST(CommandLine, ErrorsAndStatuses) {
    // The second row shows that a missing -s is found before any source is begun: no progress line
    // for a.src appears. In the fourth, errno 2 is ENOENT: the parent no/such is missing, and -n
    // does not create parents.
    const CommandLineCase cases[] = {
        {{}, "Error: no symbol file has been given\n", "", 1},
        {{"-n", "out", "a.src"}, "Error: no symbol file has been given\n", "", 1},
        {{"-s", "no/such/sym"}, "", "couldn't create \"no/such/sym\"\n", 1},
        {{"-s", "sym", "-n", "no/such/dir", "a.src"},
         "Error: unable to create directory \"no/such/dir\",errno: 2\n",
         "",
         1},
        // Unknown options are reported and otherwise ignored.
        {{"-x", "-s", "sym"}, "", "{prog}: invalid option -- 'x'\n", 0},
        // -n is created only when a source follows.
        {{"-s", "sym", "-n", "no/such/dir"}, "", "", 0},
    };
    for (const Program &prog : all_programs) {
        for (const CommandLineCase &c : cases) {
            TempDir dir;
            // The source exists, so the errors expected for rows that name it come from the
            // options alone.
            write_file(dir / "a.src", "x\n");
            Result r = run(dir.path(), prog, c.args);
            std::string where = std::string(prog.name) + " " + testing::PrintToString(c.args);
            EXPECT_EQ(r.status, c.status) << where;
            EXPECT_EQ(r.out, c.out) << where;
            EXPECT_EQ(r.err, replace_all(c.err, "{prog}", prog.path)) << where;
        }
    }
}

// A source that cannot be opened stops the run: c, though present, gets neither a progress line
// nor generated files. The status is still 0, so a caller learns of it only from standard output.
TEST(Sources, MissingSourceEndsTheRunWithStatusZero) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        write_file(dir / "c", "x\n");
        mkdir((dir / "d").c_str(), 0755);
        Result r = run(dir.path(), prog, {"-s", "sym", "a", "missing", "c"});
        EXPECT_EQ(r.status, 0) << prog.name;
        EXPECT_EQ(r.out, "a...\nError: unable to open file \"missing\",errno: 2\n") << prog.name;
        EXPECT_EQ(lines_of(read_file(dir / "sym")).size(), prog.files_per_source) << prog.name;

        // A directory opens but cannot be read: it is reported as a source
        // that cannot be opened, not as a failure inside the matcher.
        r = run(dir.path(), prog, {"-s", "sym", "d", "c"});
        EXPECT_EQ(r.status, 0) << prog.name;
        EXPECT_EQ(r.out, "Error: unable to open file \"d\",errno: 21\n") << prog.name;
        // The symbol file is appended to, so an unchanged count after the second run means that
        // neither d nor c added a name.
        EXPECT_EQ(lines_of(read_file(dir / "sym")).size(), prog.files_per_source) << prog.name;
    }
}

// Writing the progress line fails here, yet the run must neither die of SIGPIPE (status 141) nor
// stop after the first source: the names for both a and b have to be listed.
TEST(Sources, ReaderThatStopsReadingProgressLosesNoRecords) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        write_file(dir / "b", "x\n");
        RunOptions opt;
        opt.stdout_unread = true;
        Result r = run(dir.path(), prog, {"-s", "sym", "-n", "out", "a", "b"}, opt);
        EXPECT_EQ(r.status, 0) << prog.name;
        EXPECT_EQ(lines_of(read_file(dir / "sym")).size(), 2 * prog.files_per_source) << prog.name;
    }
}

// Some regular files, such as the kernel's generated listings, give a page
// or so per read: a short read there is not the end of the source.
TEST(Sources, RegularFileReadInShortPiecesIsScannedToItsEnd) {
    // unshare and mount need privileges, so the test is skipped for an ordinary user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount in a private namespace";
    TempDir dir;
    mkdir((dir / "m").c_str(), 0755);
    RunOptions opt;
    // Each mount adds a line to the program's own mount listing; only the
    // last one, far beyond the first read, brings a brace.
    opt.in_child = [&] {
        // The new namespace confines the mounts to the child and ends with it. Making the tree
        // private first keeps them from spreading to the host through shared mounts.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return false;
        // For tmpfs the mount source is free text that appears in the listing. Forty names of 200
        // characters put at least 8000 bytes before the last line, well past one 4096-byte page.
        const std::string filler(200, 'x');
        for (int i = 0; i < 40; ++i)
            if (mount(filler.c_str(), (dir / "m").c_str(), "tmpfs", 0, "size=4k") != 0)
                return false;
        // The only purpose of this brace is to be left open: the unbalanced braces error proves
        // that the last line was scanned. Stopping at a short read would miss it.
        return mount("{", (dir / "m").c_str(), "tmpfs", 0, "size=4k") == 0;
    };
    Result r =
        run(dir.path(), highlighter, {"-s", "sym", "-n", "out", "/proc/self/mountinfo"}, opt);
    EXPECT_EQ(r.status, 0);
    // Only the beginning is compared, because the line number depends on how many mounts the host
    // already has.
    EXPECT_TRUE(starts_with(r.out, "/proc/self/mountinfo...\n"
                                   "Error: unbalanced braces in \"/proc/self/mountinfo\" line "))
        << r.out;
}

// The header records hold the source path as it stands, so a newline in it would split one record
// into two lines, the second looking like a record of its own. Such a source is passed over and
// the run goes on with the next, unlike a source that cannot be opened.
TEST(Sources, ControlCharacterInPathIsRefused) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        std::string forged = "x\n2 forged";
        write_file(dir / forged, "x\n");
        write_file(dir / "ok", "x\n");
        Result r = run(dir.path(), prog, {"-s", "sym", "-n", "out", forged, "ok"});
        EXPECT_EQ(r.status, 0) << prog.name;
        // The newline is shown as backslash and three octal digits, 012. The 2 after them belongs
        // to the file name, which gives \0122.
        EXPECT_EQ(r.out,
                  "Error: refused source path \"x\\0122 forged\": it holds a control character\n"
                  "ok...\n")
            << prog.name;
        std::string all = read_file(dir / "sym");
        // lines_of returns a vector of its own, so appending to all inside the loop does not
        // disturb the names being walked.
        for (const std::string &name : lines_of(all)) {
            EXPECT_TRUE(starts_with(name, "out/")) << prog.name;
            all += read_file(dir / name);
        }
        EXPECT_EQ(all.find("forged"), std::string::npos) << prog.name;
    }
}

TEST(Sources, SeveralSourcesAndRunsAppendToTheSymbolFile) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        write_file(dir / "b", "");
        Result r = run(dir.path(), prog, {"-s", "sym", "-n", "out", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "a...\nb...\n") << prog.name;
        std::vector<std::string> first = lines_of(read_file(dir / "sym"));
        // The options come in the other order here: -n before -s must work just as well.
        r = run(dir.path(), prog, {"-n", "out", "-s", "sym", "b"});
        EXPECT_EQ(r.out, "b...\n") << prog.name;
        std::vector<std::string> names = lines_of(read_file(dir / "sym"));

        size_t per_source = prog.files_per_source;
        bool symbols = per_source == 2;
        ASSERT_EQ(first.size(), 2 * per_source) << prog.name;
        ASSERT_EQ(names.size(), 3 * per_source) << prog.name;
        // The names of the first run must still stand unchanged at the front, followed by those of
        // the second.
        EXPECT_TRUE(std::equal(first.begin(), first.end(), names.begin())) << prog.name;
        const char *sources[] = {"a", "b", "b"};
        for (size_t i = 0; i < 3; ++i) {
            // Picks the highlight file of source i, the last of its group. With two files per
            // source, i = 1 gives index 1 * 2 + 1 = 3; with one file it gives index 1.
            const std::string &highlights = names[i * per_source + per_source - 1];
            std::string header = std::string("2 ") + sources[i] + " " + highlights + "\n";
            // The "2" record, which names the highlight file, stands in the symbol records file
            // when there is one, and otherwise at the head of the highlight file. The symbol
            // comparison is exact because neither "x\n" nor an empty source yields a symbol.
            if (symbols)
                EXPECT_EQ(read_file(dir / names[i * per_source]),
                          std::string("1 ") + sources[i] + "\n" + header)
                    << prog.name;
            else
                EXPECT_TRUE(starts_with(read_file(dir / highlights), header)) << prog.name;
        }
    }
}

struct StdinCase {
    const Program *program;
    const char *input;
    const char *symbol_file;
    const char *out;
};

// Without a source argument no files are generated: highlight and symbol records go together, in
// scanning order, behind what the symbol file already held. There are no header records, and
// messages show the null source path as "(null)".
TEST(StandardInput, RecordsGoToTheSymbolFile) {
    // Spans run from the first column, counted from 0, to the one just past the end: "var" covers
    // 1.0 to 1.3, and "itcl_class A" with its 12 characters 1.0 to 1.12. The second row also shows
    // that a class head inside an open class is reported but still recorded.
    const StdinCase cases[] = {
        {&macroscan, "var a\n", "10 keyw 1.0 1.3\n5 # a 1\n", ""},
        {&scriptscan, "itcl_class A {\nitcl_class B {\n",
         "10 func 1.0 1.12\n8 # A 1\n10 func 2.0 2.12\n8 # B 2\n",
         "Error: already in class in \"(null)\" line 2\n"},
        {&highlighter, "int f(\"x\n", "10 keyw 1.0 1.3\n10 func 1.4 1.5\n",
         "Error: Unterminated string in \"(null)\" line 1\n"},
    };
    for (const StdinCase &c : cases) {
        TempDir dir;
        write_file(dir / "in", c.input);
        write_file(dir / "sym", "earlier\n");
        RunOptions opt;
        opt.stdin_path = dir / "in";
        Result r = run(dir.path(), *c.program, {"-s", "sym", "-n", "out"}, opt);
        EXPECT_EQ(r.status, 0) << c.program->name;
        EXPECT_EQ(r.out, c.out) << c.program->name;
        EXPECT_EQ(read_file(dir / "sym"), std::string("earlier\n") + c.symbol_file)
            << c.program->name;
        // The directory given with -n must not be created when there is nothing to put into it.
        EXPECT_NE(access((dir / "out").c_str(), F_OK), 0) << c.program->name;
    }
}

TEST(StandardInput, ReadFailureIsReportedWithStatusOne) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        RunOptions opt;
        opt.stdin_path = dir.path(); // a directory: every read fails
        Result r = run(dir.path(), prog, {"-s", "sym"}, opt);
        EXPECT_EQ(r.status, 1) << prog.name;
        EXPECT_EQ(r.out, "Error: input in flex scanner failed in \"(null)\" line 1\n") << prog.name;
    }
}

TEST(GeneratedFiles, OutputDirectoryWinsOverTmpdir) {
    TempDir dir;
    mkdir((dir / "env").c_str(), 0755);
    write_file(dir / "a", "x\n");
    RunOptions opt;
    opt.env = {"TMPDIR=" + (dir / "env")};
    for (const Program &prog : all_programs) {
        // The symbol file grows from run to run, so names left by the run before would fail the
        // prefix check if it were not removed.
        unlink((dir / "sym").c_str());
        run(dir.path(), prog, {"-s", "sym", "-n", "out", "a"}, opt);
        for (const std::string &name : lines_of(read_file(dir / "sym")))
            EXPECT_TRUE(starts_with(name, "out/")) << prog.name << " " << name;

        unlink((dir / "sym").c_str());
        run(dir.path(), prog, {"-s", "sym", "a"}, opt);
        for (const std::string &name : lines_of(read_file(dir / "sym")))
            EXPECT_TRUE(starts_with(name, dir / "env/")) << prog.name << " " << name;
    }
}

TEST(Sources, GeneratedFileThatCannotBeCreatedEndsTheRun) {
    TempDir dir;
    // A directory whose path, relative to the run's directory, leaves no
    // room for a file name inside it.
    int at = open(dir.path().c_str(), O_DIRECTORY | O_RDONLY);
    // All levels are made and removed relative to this descriptor, because with the temporary
    // directory in front the full path could exceed the system's limit.
    ASSERT_GE(at, 0);
    std::vector<std::string> levels;
    std::string deep;
    // Levels of 250 characters stay under the 255 allowed for one name. The length goes 250, 501
    // and so on to 4015; the last pass adds a slash and 74 characters to reach exactly 4090. A
    // slash and the two-letter prefix then make 4093, and Linux takes at most 4095 characters in a
    // path.
    while (deep.size() < 4090) {
        if (!deep.empty())
            deep += '/';
        deep.append(std::min<size_t>(4090 - deep.size(), 250), 'd');
        ASSERT_EQ(mkdirat(at, deep.c_str(), 0755), 0);
        levels.push_back(deep);
    }
    write_file(dir / "a", "x\n");
    write_file(dir / "b", "x\n");
    for (const Program &prog : all_programs) {
        Result r = run(dir.path(), prog, {"-s", "sym", "-n", deep, "a", "b"});
        EXPECT_EQ(r.status, 0) << prog.name;
        std::string expected = "Error: unable to create \"" + deep + "/" + prog.first_prefix;
        EXPECT_TRUE(starts_with(r.out, expected)) << prog.name;
        // The middle of the message holds a random name, so only its two ends are compared. The
        // tail is 12 characters long, and errno 36 is ENAMETOOLONG on Linux.
        EXPECT_TRUE(r.out.size() > 12 && r.out.substr(r.out.size() - 12) == "\",errno: 36\n")
            << prog.name;
        // A name is listed only once its file exists, so a source that failed leaves nothing
        // behind.
        EXPECT_EQ(read_file(dir / "sym"), "") << prog.name;
    }
    // Deepest level first, since only an empty directory can be removed.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        unlinkat(at, level->c_str(), AT_REMOVEDIR);
    close(at);
}

// The first source ends inside something unfinished and the second must be scanned as if it came
// alone, with its lines counted from 1 again. A null second_symbols marks the program without a
// symbol records file.
TEST(Sources, StateStartsAfreshWithEachSource) {
    struct Case {
        const Program *program;
        const char *first;
        const char *second;
        const char *second_highlights;
        const char *second_symbols;
    };
    // In the last row an open comment carried over would swallow "f(", and the func record would
    // be missing. In the first row, "format C" fills columns 0 to 8 and "format D y" columns 9 to
    // 19.
    const Case cases[] = {
        // A field list still open at the end of a source is dropped, not
        // carried into the next format's relation record.
        {&macroscan, "format A format B x,\n", "format C format D y\n",
         "10 func 1.0 1.8\n10 keyw 1.9 1.19\n", "8 # C 1\n3 C y 1\n11 C D\n"},
        {&scriptscan, "proc a {} {\n  \"open\n", "proc b {} {}\n", "10 func 1.0 1.6\n",
         "4 # b 1\n"},
        {&highlighter, "{ \"x\n/* open", "f(\n", "10 func 1.0 1.1\n", nullptr},
    };
    for (const Case &c : cases) {
        TempDir dir;
        write_file(dir / "one", c.first);
        write_file(dir / "two", c.second);
        run(dir.path(), *c.program, {"-s", "sym", "-n", "out", "one", "two"});
        std::vector<std::string> names = lines_of(read_file(dir / "sym"));
        ASSERT_FALSE(names.empty()) << c.program->name;
        std::string highlights = read_file(dir / names.back());
        if (c.second_symbols) {
            // Two sources with two files each: names[2] is the symbol file of the second source
            // and names.back() its highlight file.
            ASSERT_EQ(names.size(), 4u);
            std::vector<std::string> records = lines_of(read_file(dir / names[2]));
            std::string body;
            // Skips the two header records, the "1" line with the path and the "2" line that also
            // holds the random highlight file name.
            for (size_t i = 2; i < records.size(); ++i)
                body += records[i] + "\n";
            EXPECT_EQ(body, c.second_symbols) << c.program->name;
            EXPECT_EQ(highlights, c.second_highlights) << c.program->name;
        } else {
            EXPECT_EQ(highlights, "2 two " + names.back() + "\n" + c.second_highlights);
        }
    }
}

TEST(Sources, LongTokensAreScannedWhole) {
    // Far longer than flex's usual 16 KiB input buffer, so a token spans several reads and the
    // buffer has to grow.
    const std::string word(100000, 'a');
    const int n = static_cast<int>(word.size());
    struct Case {
        const Program *program;
        std::string source;
        std::string last_spans;
    };
    const Case cases[] = {
        {&macroscan, "' " + word + "\n" + word + "\nnext\n",
         "10 comment 1.0 1." + std::to_string(n + 2) + "\n10 keyw 3.0 3.4\n"},
        {&scriptscan, "# " + word + "\n" + word + "\nif\n",
         "10 comment 1.0 1." + std::to_string(n + 2) + "\n10 keyw 3.0 3.2\n"},
        {&highlighter, "/* " + word + " */int " + word + "(\n",
         "10 comment 1.0 1." + std::to_string(n + 6) + "\n10 keyw 1." + std::to_string(n + 6) +
             " 1." + std::to_string(n + 9) + "\n10 func 1." + std::to_string(n + 10) + " 1." +
             std::to_string(2 * n + 10) + "\n"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        write_file(dir / "long", c.source);
        Result r = run(dir.path(), *c.program, {"-s", "sym", "-n", "out", "long"});
        EXPECT_EQ(r.status, 0) << c.program->name;
        EXPECT_EQ(r.out, "long...\n") << c.program->name;
        std::string highlights = read_file(dir / lines_of(read_file(dir / "sym")).back());
        // Fatal on purpose: with a shorter text the subtraction below would wrap around and substr
        // would throw.
        ASSERT_GE(highlights.size(), c.last_spans.size()) << c.program->name;
        EXPECT_EQ(highlights.substr(highlights.size() - c.last_spans.size()), c.last_spans)
            << c.program->name;
    }
}

TEST(Sources, LongNamesReachTheRecordsWhole) {
    const std::string name(5000, 'n');
    struct Case {
        const Program *program;
        std::string source;
        std::string last_records;
    };
    // The macroscan row needs the long name twice: in the global record of the format and again as
    // the owner in the record of its member a. The final number in these records is the line, 2
    // for the proc.
    const Case cases[] = {
        {&macroscan, "format " + name + " a\n", "8 # " + name + " 1\n3 " + name + " a 1\n"},
        {&scriptscan, "set " + name + " 1\nproc p" + name + " {} {}\n",
         "5 # " + name + " 1\n4 # p" + name + " 2\n"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        write_file(dir / "long", c.source);
        Result r = run(dir.path(), *c.program, {"-s", "sym", "-n", "out", "long"});
        EXPECT_EQ(r.status, 0) << c.program->name;
        std::string symbols = read_file(dir / lines_of(read_file(dir / "sym")).front());
        ASSERT_GE(symbols.size(), c.last_records.size()) << c.program->name;
        EXPECT_EQ(symbols.substr(symbols.size() - c.last_records.size()), c.last_records)
            << c.program->name;
    }
}

// A directory that cannot be opened gives the same empty list as an empty one. The order is that
// of readdir, which is unspecified, so sort the result before comparing several names.
std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so an unexpected one fails
// the comparison. A path that cannot be examined gives -1, which equals no mode.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

// The file's text as the user uid reads it; none when that user may not.
std::optional<std::string> read_as(uid_t uid, const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    // A child does the reading because a process that has given up root with setuid cannot take it
    // back. The text returns through the pipe and the verdict through the exit status.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The order matters: once setuid has dropped root, the groups can no longer be changed,
        // and the file might be readable through a group left over from root.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            _exit(1);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (write(fds[1], buf, static_cast<size_t>(n)) != n)
                _exit(3);
        _exit(n == 0 ? 0 : 4);
    }
    // The parent's copy of the write end must go first, or the read loop below would never see the
    // end of the data.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reading to the end comes before waitpid: a child with more text than the pipe holds would
    // block in write while the parent waited for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int ws = 0;
    // A read that broke off midway also ends here, so a partial text is never returned as the
    // file's content.
    if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        return std::nullopt;
    return text;
}

// The caller may be another user than the effective one: a source that this
// real user may not read is skipped, and everything written for the others
// is readable by that user under the usual creation mask.
TEST(RealUser, UnreadableSourceIsSkippedAndTheOutputsAreReadable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run with a different real user";
    const uid_t nobody = 65534;
    TempDir dir("/tmp");
    ASSERT_FALSE(dir.path().empty());
    // Opens the directory itself to other users, who must pass through it to reach the program and
    // the outputs.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The program too lies where that user can reach it.
    Program copy = scriptscan;
    std::string bin = dir / "scriptscan";
    write_file(bin, read_file(scriptscan.path), 0755);
    // path points into bin, so bin has to outlive the uses of copy.
    copy.path = bin.c_str();
    // The effective user is root and could read this file despite its mode 0600. Only a check made
    // for the real user can refuse it.
    write_file(dir / "secret.tcl", "set hidden 1\n", 0600);
    write_file(dir / "ok.tcl", "set shown 1\n", 0644);
    RunOptions opt;
    opt.real_uid = nobody;
    Result r = run(dir.path(), copy, {"-s", "sym", "-n", "out", "secret.tcl", "ok.tcl"}, opt);
    EXPECT_EQ(r.status, 0);
    // Being refused does not end the run: ok.tcl is still scanned, and the status stays 0.
    EXPECT_EQ(r.out, "Error: skipped source \"secret.tcl\": the real user may not read it\n"
                     "ok.tcl...\n");
    std::vector<std::string> names = lines_of(read_file(dir / "sym"));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(starts_with(read_file(dir / names[0]), "1 ok.tcl\n"));
    EXPECT_EQ(read_file(dir / "sym").find("hidden"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "out"), 0755u);
    // The symbol file is written for the same reader, so it goes through the same mode and content
    // checks as the generated files.
    names.push_back("sym");
    for (const std::string &name : names) {
        EXPECT_EQ(mode_of(dir / name), 0644u) << name;
        std::optional<std::string> seen = read_as(nobody, dir / name);
        ASSERT_TRUE(seen.has_value()) << name;
        EXPECT_EQ(*seen, read_file(dir / name)) << name;
    }
    // The loop above has already required that names[1] be readable by this user. The record is
    // the span of "set", columns 0 to 3.
    EXPECT_NE(read_as(nobody, dir / names[1])->find("10 keyw 1.0 1.3\n"), std::string::npos);
}

// Directories start from 0777 and files from 0666, less the mask: 022 gives 0755 and 0644, 077
// gives 0700 and 0600, 002 gives 0775 and 0664.
TEST(GeneratedFiles, ModesFollowTheCreationMask) {
    for (mode_t mask : {022, 077, 002}) {
        for (const Program &prog : all_programs) {
            TempDir dir;
            write_file(dir / "a", "x\n");
            RunOptions opt;
            opt.umask = mask;
            Result r = run(dir.path(), prog, {"-s", "sym", "-n", "out", "a"}, opt);
            // to_string writes the mask in decimal, so a failure under 022 is labelled 18.
            std::string where = std::string(prog.name) + " umask " + std::to_string(mask);
            EXPECT_EQ(r.status, 0) << where;
            EXPECT_EQ(mode_of(dir / "out"), 0777 & ~mask) << where;
            EXPECT_EQ(mode_of(dir / "sym"), 0666 & ~mask) << where;
            std::vector<std::string> names = lines_of(read_file(dir / "sym"));
            EXPECT_EQ(names.size(), prog.files_per_source) << where;
            for (const std::string &name : names)
                EXPECT_EQ(mode_of(dir / name), 0666 & ~mask) << where << " " << name;
        }
    }
}

// Whatever standard stream the caller closed, the symbol file holds the
// generated names and nothing else: no progress line, no option message.
TEST(SymbolFile, HoldsOnlyNamesWhenAStandardStreamIsClosed) {
    struct Case {
        const Program *program;
        int closed;
        std::vector<std::string> args;
        size_t sources;
    };
    // With descriptor 1 or 2 closed, the first file opened would take its number and receive what
    // is meant for that stream. The rows without descriptor 2 put -x after -s, so the option
    // message comes when the symbol file is already open.
    const Case cases[] = {
        {&highlighter, 1, {"-s", "sym", "-n", "out", "a"}, 1},
        {&macroscan, 2, {"-s", "sym", "-x", "-n", "out", "a"}, 1},
        {&scriptscan, 1, {"-s", "sym", "-n", "out", "a", "b"}, 2},
        {&scriptscan, 2, {"-s", "sym", "-x", "-n", "out", "a"}, 1},
        // Standard-input mode with standard input closed scans nothing.
        {&macroscan, 0, {"-s", "sym"}, 0},
        {&highlighter, 0, {"-s", "sym"}, 0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        write_file(dir / "a", "if x\n");
        write_file(dir / "b", "if x\n");
        RunOptions opt;
        opt.closed = {c.closed};
        Result r = run(dir.path(), *c.program, c.args, opt);
        std::string where = std::string(c.program->name) + " without " + std::to_string(c.closed);
        EXPECT_EQ(r.status, 0) << where;
        std::vector<std::string> names = lines_of(read_file(dir / "sym"));
        // For the standard-input rows this comes to 0: the symbol file must be there but empty, or
        // at least hold no line.
        EXPECT_EQ(names.size(), c.sources * c.program->files_per_source) << where;
        for (const std::string &name : names)
            EXPECT_TRUE(starts_with(name, "out/") && access((dir / name).c_str(), F_OK) == 0)
                << where << ": " << name;
    }
}

TEST(SymbolFile, LaterOptionReplacesEarlierOne) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        Result r = run(dir.path(), prog, {"-s", "first", "-n", "out", "-s", "second", "a"});
        EXPECT_EQ(r.status, 0) << prog.name;
        // Opened as soon as it was read, then left for the later one.
        EXPECT_EQ(access((dir / "first").c_str(), F_OK), 0) << prog.name;
        EXPECT_EQ(read_file(dir / "first"), "") << prog.name;
        EXPECT_EQ(lines_of(read_file(dir / "second")).size(), prog.files_per_source) << prog.name;
    }
}

// The caller reads the names of a source in pairs: when the second file
// cannot be created, neither name is listed and the first file is removed,
// so that the names of earlier runs keep their pairing.
TEST(SymbolFile, NamesOfASourceComeInPairsOrNotAtAll) {
    struct Case {
        const Program *program;
        const char *second_prefix;
    };
    for (const Case &c : {Case{&macroscan, "he"}, Case{&scriptscan, "ht"}}) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        write_file(dir / "b", "x\n");
        // The names only stand for an earlier run, and both programs use the same text. What
        // counts is that these bytes are unchanged afterwards.
        const std::string earlier = "out/se-earlier\nout/he-earlier\n";
        write_file(dir / "sym", earlier);
        RunOptions opt;
        // Room for the standard streams, the symbol file, the source and the
        // first generated file only.
        opt.in_child = [] {
            // A limit of 6 allows descriptors 0 to 5: three standard streams, then 3, 4 and 5 for
            // the symbol file, the source and the first generated file. The second generated file
            // fails with errno 24, EMFILE. close_range first drops what run() left open above 2,
            // which would use up those places.
            rlimit lim{6, 6};
            return close_range(3, ~0U, 0) == 0 && setrlimit(RLIMIT_NOFILE, &lim) == 0;
        };
        Result r = run(dir.path(), *c.program, {"-s", "sym", "-n", "out", "a", "b"}, opt);
        EXPECT_EQ(r.status, 0) << c.program->name;
        // An error that names the second prefix shows that the first file had been created, so its
        // absence below means it was removed.
        EXPECT_TRUE(
            starts_with(r.out, std::string("Error: unable to create \"out/") + c.second_prefix))
            << c.program->name << ": " << r.out;
        EXPECT_TRUE(r.out.size() > 12 && r.out.substr(r.out.size() - 12) == "\",errno: 24\n")
            << c.program->name << ": " << r.out;
        EXPECT_EQ(read_file(dir / "sym"), earlier) << c.program->name;
        EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{}) << c.program->name;
    }
}

// Every generated name reaches the symbol file, one a line: a directory
// whose name holds a control character is refused, as source paths are.
TEST(GeneratedFiles, ControlCharacterInTheDirectoryIsRefused) {
    for (const Program &prog : all_programs) {
        TempDir dir;
        write_file(dir / "a", "x\n");
        // Unlike a refused source path, a refused directory concerns the whole run, so the status
        // is 1 and no source is begun.
        Result r = run(dir.path(), prog, {"-s", "sym", "-n", "o\nut", "a"});
        EXPECT_EQ(r.status, 1) << prog.name;
        EXPECT_EQ(r.out, "Error: refused output directory \"o\\012ut\": it holds a control "
                         "character\n")
            << prog.name;
        EXPECT_NE(access((dir / "o\nut").c_str(), F_OK), 0) << prog.name;
        EXPECT_EQ(read_file(dir / "sym"), "") << prog.name;

        // The directory has to exist, so that the refusal can come only from its name. The
        // carriage return is shown as octal 015.
        ASSERT_EQ(mkdir((dir / "t\rmp").c_str(), 0755), 0);
        RunOptions opt;
        opt.env = {"TMPDIR=" + (dir / "t\rmp")};
        // Without -n the generated files would go to TMPDIR, so its value has to pass the same
        // check.
        r = run(dir.path(), prog, {"-s", "sym", "a"}, opt);
        EXPECT_EQ(r.status, 1) << prog.name;
        EXPECT_EQ(r.out, "Error: refused temporary directory \"" + dir.path() +
                             "/t\\015mp\": it holds a control character\n")
            << prog.name;
        EXPECT_EQ(entries_of(dir / "t\rmp"), std::vector<std::string>{}) << prog.name;
        // Covers both runs, since both name the same symbol file: it is created but gets no line.
        EXPECT_EQ(read_file(dir / "sym"), "") << prog.name;
    }
}

} // namespace
