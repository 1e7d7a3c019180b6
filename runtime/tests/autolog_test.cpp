// User and group lookups, the switch to a user and the detach from the
// terminal, as root in the sandbox against the fixture accounts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "autolog.h"
#include "capture.h"
#include "errstdou.h"

namespace {

// These tests switch users and move standard streams to the console: they
// belong in the test sandbox with the test accounts, never on a real machine.
const bool in_sandbox = [] {
    // As the initializer of a namespace-scope constant this runs ahead of main, so on a wrong
    // host, or without the expected account, the program ends before a test body starts.
    char host[64] = "";
    gethostname(host, sizeof host);
    if (strcmp(host, "vesk-test") != 0 || user_uid("carol") != 70000) {
        fprintf(stderr, "runtime_autolog_test: run it through ctest (needs the sandbox)\n");
        _exit(2);
    }
    return true;
}();

// The Uid, Gid and Groups lines of /proc/self/status as the child saw them.
struct Ids {
    std::string uid, gid;
    // A set, so that the comparison does not depend on the order in which the groups are listed.
    std::set<std::string> groups;
    std::string ret;
};

void print_ids(uid_t ret) {
    // The failure value is printed as -1, which gives the tests a fixed text to compare with.
    fprintf(stderr, "ret %ld\n", ret == NO_UID ? -1L : static_cast<long>(ret));
    std::string status = slurp("/proc/self/status");
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
            line.rfind("Groups:", 0) == 0)
            fprintf(stderr, "%s\n", line.c_str());
}

// Takes the first word of a line as its key and joins the others with single blanks, so the tabs
// of the status lines disappear and four ids read as "1001 1001 1001 1001".
Ids parse_ids(const std::string &out) {
    Ids ids;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        if (key == "ret")
            words >> ids.ret;
        std::string all;
        while (words >> word) {
            if (key == "Groups:")
                ids.groups.insert(word);
            all += (all.empty() ? "" : " ") + word;
        }
        if (key == "Uid:")
            ids.uid = all;
        if (key == "Gid:")
            ids.gid = all;
    }
    return ids;
}

TEST(UserIds, FromThePasswdDatabase) {
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
    };
    // The id 70000 does not fit in 16 bits: cut to that width it would come out as 4464 and the
    // case would fail.
    const Case cases[] = {
        {"root", 0, 0},
        {"alice", 1001, 1001},
        {"carol", 70000, 70000},
        {"nosuch", NO_UID, NO_GID},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(user_uid(c.name), c.uid) << c.name;
        EXPECT_EQ(user_gid(c.name), c.gid) << c.name;
    }
}

TEST(SetUserId, BecomesExactlyTheUserWithItsGroups) {
    struct Case {
        uid_t uid;
        gid_t gid;
        // All four count, because a saved id left at 0 would let the process become root again.
        const char *want_ids; // the four real/effective/saved/fs values
        const char *want_gid;
        std::set<std::string> groups;
    };
    const Case cases[] = {
        {1001, 1001, "1001 1001 1001 1001", "1001 1001 1001 1001", {"50", "1001"}},
        {1002, 1002, "1002 1002 1002 1002", "1002 1002 1002 1002", {"50", "1002", "80000"}},
        {70000, 70000, "70000 70000 70000 70000", "70000 70000 70000 70000", {"70000", "80000"}},
        // An id without an account (the gateway's fall-back for unknown users).
        {777, 777, "777 777 777 777", "777 777 777 777", {"777"}},
        {0, 0, "0 0 0 0", "0 0 0 0", {"0"}},
    };
    for (const Case &c : cases) {
        // A new child for each case, since a process that has become user 1001 could not go on to
        // become 1002.
        Captured got = run_in_child([&] { print_ids(setuserid(c.uid, c.gid)); });
        Ids ids = parse_ids(got.err);
        EXPECT_EQ(ids.ret, std::to_string(c.uid));
        EXPECT_EQ(ids.uid, c.want_ids) << c.uid;
        EXPECT_EQ(ids.gid, c.want_gid) << c.uid;
        // The sets must be equal, so a group kept from before the switch fails the case just as a
        // missing one does.
        EXPECT_EQ(ids.groups, c.groups) << c.uid;
    }
}

TEST(SetUserId, FailureIsReturnedToTheCaller) {
    // Not root any more: switching to another user fails and changes nothing.
    Captured got = run_in_child([] {
        setuserid(1002, 1002);
        print_ids(setuserid(1001, 1001));
    });
    Ids ids = parse_ids(got.err);
    EXPECT_EQ(ids.ret, "-1");
    EXPECT_EQ(ids.uid, "1002 1002 1002 1002");
    EXPECT_EQ(ids.groups, (std::set<std::string>{"50", "1002", "80000"}));

    // A group the kernel refuses: the switch cannot be completed and says so,
    // so that the caller can refuse the login; root's supplementary groups
    // are gone all the same.
    got = run_in_child([] { print_ids(setuserid(1001, NO_GID)); });
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status;
    ids = parse_ids(got.err);
    EXPECT_EQ(ids.ret, "-1");
    EXPECT_TRUE(ids.groups.empty()) << got.err;
}

TEST(OwnUser, HomeAndNameOfTheRealUser) {
    Captured got = run_in_child([] {
        fprintf(stderr, "%s %s\n", own_user_name(), own_home_dir());
        // Asking again after the switch shows that the answers follow the present real user and
        // are not kept from the first call.
        setuserid(1002, 1002);
        fprintf(stderr, "%s %s\n", own_user_name(), own_home_dir());
    });
    EXPECT_EQ(got.err, "root /root\nbob /home/bob\n");
}

// Runs detach_daemon in a child; the detached grandchild writes a line to
// its standard error and reports its result and where that stream went.
struct Detached {
    int child_status = -1;
    std::string report;
};

Detached detach_with_level(int level) {
    // The report goes through a pipe because standard error is the stream whose move is being
    // tested.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Detached d;
    Captured got = run_in_child([&] {
        close(fds[0]);
        debug_level = static_cast<int16_t>(level);
        int r = detach_daemon();
        fprintf(stderr, "after detach\n");
        fflush(stderr);
        char err_path[256] = "";
        // readlink writes no terminator, so one byte is held back for it; a failed call gives an
        // empty path.
        ssize_t len = readlink("/proc/self/fd/2", err_path, sizeof err_path - 1);
        err_path[len > 0 ? len : 0] = '\0';
        dprintf(fds[1], "r=%d pgrp=%d err=%s", r, getpgrp() == getpid(), err_path);
        // Ends the detached process here, so that it does not run on into the copy of the test
        // program it got from fork.
        _exit(0);
    });
    // While the parent held a write end itself, the read loop would never see end of file.
    close(fds[1]);
    char buf[64];
    ssize_t n;
    // End of file comes when the last write end closes, so this also waits for the detached
    // process, which outlives the child.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        d.report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    d.child_status = got.status;
    return d;
}

TEST(DetachDaemon, ParentExitsZeroAndTracingKeepsTheStreams) {
    Detached d = detach_with_level(1);
    EXPECT_TRUE(WIFEXITED(d.child_status) && WEXITSTATUS(d.child_status) == 0);
    // Only the start is compared, since the rest of the capture file's name is left open.
    EXPECT_EQ(d.report.rfind("r=-1 pgrp=1 err=/tmp/runtime-capture-", 0), 0u) << d.report;
}

TEST(DetachDaemon, WithoutTracingTheStreamsMoveToTheConsole) {
    // The console may already hold output, so its size is noted and only the growth is compared.
    size_t before = slurp("/dev/console").size();
    Detached d = detach_with_level(0);
    EXPECT_TRUE(WIFEXITED(d.child_status) && WEXITSTATUS(d.child_status) == 0);
    EXPECT_EQ(d.report, "r=0 pgrp=1 err=/dev/console");
    // The line was written before the report, and the report has been read to its end, so it is
    // already there.
    EXPECT_EQ(slurp("/dev/console").substr(before), "after detach\n");
}

} // namespace
