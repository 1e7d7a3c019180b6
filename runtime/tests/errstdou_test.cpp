// Reports, fatal ends and the debug log: texts, levels, whole lines and the
// log file's safety.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "daemon.h"
#include "errstdou.h"

namespace {

struct LogFile {
    std::string dir = vesktest::make_temp_dir("runtime-log");
    std::string path = dir + "/log";
    ~LogFile() { vesktest::remove_tree(dir); }
    // Opens the log in the child as the gateway's options would.
    void open_at(int level) {
        debug_level = static_cast<int16_t>(level);
        debug_log = open_debug_log(path.c_str());
    }
    std::string bytes() const { return slurp(path); }
};

struct ReportCase {
    int level;
    bool log_open;
    const char *title;
    const char *text;
    const char *want_err;
    const char *want_log;
};

TEST(ReportMessage, WritesTitleBlankTextToStderrAndLog) {
    // The line ends in CR LF on standard error but in a bare newline in the log. A newline in the
    // text itself is kept, so it shows twice, and an empty title still leaves its blank. At level
    // 0 the log stays empty although it is open.
    const ReportCase cases[] = {
        {0, true, "WARNING", "disk low", "WARNING disk low\r\n", ""},
        {1, true, "WARNING", "disk low", "WARNING disk low\r\n", "WARNING disk low\n"},
        {3, false, "WARNING", "disk low", "WARNING disk low\r\n", ""},
        {1, true, "", "no title", " no title\r\n", " no title\n"},
        {1, true, "T", "ends in newline\n", "T ends in newline\n\r\n", "T ends in newline\n\n"},
    };
    for (const ReportCase &c : cases) {
        LogFile log;
        Captured got = run_in_child([&] {
            if (c.log_open)
                log.open_at(c.level);
            else
                debug_level = static_cast<int16_t>(c.level);
            report_message(c.title, "%s", c.text);
        });
        // A wait status of zero means a normal exit with code 0, so this also rules out a signal.
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, c.want_err) << c.title << "/" << c.text << " level " << c.level;
        EXPECT_EQ(log.bytes(), c.want_log) << c.title << "/" << c.text << " level " << c.level;
    }
}

TEST(ReportMessage, FormatsItsArguments) {
    Captured got = run_in_child([] { report_message("Querydock", "user %s uid %d", "bob", 1002); });
    EXPECT_EQ(got.err, "Querydock user bob uid 1002\r\n");
}

struct FatalCase {
    bool memory;
    bool abort_flag;
    const char *want_err;
};

TEST(FatalErrors, ExitOneOrAbortWithTheirLine) {
    const FatalCase cases[] = {
        {false, false, "Ostra Server; bad type 9\r\n"},
        {false, true, "Ostra Server; bad type 9\r\nexecerror Abort!!!\n"},
        {true, false, "Ostra Server; bad type 9\r\n"},
        {true, true, "Ostra Server; bad type 9\r\nmemory_execerror Abort!!!\n"},
    };
    for (const FatalCase &c : cases) {
        LogFile log;
        Captured got = run_in_child([&] {
            log.open_at(1);
            abort_on_error = c.abort_flag;
            // Both calls must end the process. If memory_execerror returned, execerror would add a
            // second line and the comparison would fail.
            if (c.memory)
                memory_execerror("Ostra Server;", "bad type %d", 9);
            execerror("Ostra Server;", "bad type %d", 9);
        });
        SCOPED_TRACE(c.want_err);
        if (c.abort_flag) {
            ASSERT_TRUE(WIFSIGNALED(got.status));
            EXPECT_EQ(WTERMSIG(got.status), SIGABRT);
        } else {
            ASSERT_TRUE(WIFEXITED(got.status));
            EXPECT_EQ(WEXITSTATUS(got.status), 1);
        }
        EXPECT_EQ(got.err, c.want_err);
        // The abort notice goes to standard error only; the log holds the same single line in all
        // four cases.
        EXPECT_EQ(log.bytes(), "Ostra Server; bad type 9\n");
    }
}

// With the log on the same file as standard error the order of the pieces
// shows: a fatal error puts the log's title before the operator's line.
TEST(FatalErrors, LogTitleComesFirst) {
    struct Case {
        int kind; // 0 report_message, 1 execerror, 2 memory_execerror
        const char *want;
    };
    // In the fatal cases the first "T " is the log's title, "T bad 9" with CR LF is the operator's
    // line, and the last "bad 9" completes the log line. report_message finishes the operator's
    // line before it starts on the log.
    const Case cases[] = {
        {0, "T bad 9\r\nT bad 9\n"},
        {1, "T T bad 9\r\nbad 9\n"},
        {2, "T T bad 9\r\nbad 9\n"},
    };
    for (const Case &c : cases) {
        Captured got = run_in_child([&] {
            debug_level = 1;
            // The duplicate shares the file offset with descriptor 2, so the two streams append
            // after each other instead of overwriting.
            debug_log = fdopen(dup(2), "w");
            if (c.kind == 0)
                report_message("T", "bad %d", 9);
            else if (c.kind == 1)
                execerror("T", "bad %d", 9);
            else
                memory_execerror("T", "bad %d", 9);
        });
        EXPECT_EQ(got.err, c.want) << "kind " << c.kind;
    }
}

TEST(TraceLog, WritesOnlyAtItsLevelWithTheLogOpen) {
    LogFile log;
    Captured got = run_in_child([&] {
        log.open_at(1);
        trace_log(1, "level one %d\n", 1);
        trace_log(2, "level two\n");
        // The level is read at each call, so raising it takes effect at once for the next level 2
        // line.
        debug_level = 2;
        trace_log(2, "now level two\n");
        fclose(debug_log);
        debug_log = nullptr;
        trace_log(1, "log closed\n");
    });
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(log.bytes(), "level one 1\nnow level two\n");
}

// Two processes on one inherited log, as the listener and a per-client
// process: long lines stay whole, a line of one never inside a line of the other.
TEST(TraceLog, LongLinesOfProcessesSharingTheLogStayWhole) {
    constexpr int LINES = 200, WIDTH = 20000;
    LogFile log;
    Captured got = run_in_child([&] {
        log.open_at(1);
        pid_t other = fork();
        const std::string text(WIDTH, other == 0 ? 'b' : 'a');
        for (int i = 0; i < LINES; i++)
            trace_log(1, "%s\n", text.c_str());
        if (other == 0)
            _exit(0);
        int st = 0;
        waitpid(other, &st, 0);
    });
    EXPECT_EQ(got.status, 0);
    std::string bytes = log.bytes();
    int whole[2] = {0, 0}, broken = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        std::string line = bytes.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? bytes.size() : end + 1;
        if (line == std::string(WIDTH, 'a'))
            whole[0]++;
        else if (line == std::string(WIDTH, 'b'))
            whole[1]++;
        else
            broken++;
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(whole[0], LINES);
    EXPECT_EQ(whole[1], LINES);
}
TEST(OpenDebugLog, OwnerOnlyTruncatedAndNeverThroughALink) {
    LogFile log;
    {
        FILE *old = fopen(log.path.c_str(), "w");
        fputs("old content", old);
        fclose(old);
        chmod(log.path.c_str(), 0666);
    }
    FILE *f = open_debug_log(log.path.c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(log.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // A link planted where the log goes must not redirect root's writes.
    std::string target = log.path + ".target";
    std::string link = log.path + ".link";
    FILE *t = fopen(target.c_str(), "w");
    fputs("precious", t);
    fclose(t);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(open_debug_log(link.c_str()), nullptr);
    EXPECT_EQ(slurp(target), "precious");
    unlink(link.c_str());
    unlink(target.c_str());
}

} // namespace
