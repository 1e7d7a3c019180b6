// Who a client is on this host (uid, gid, home), switching the process to
// that user, and detaching the gateway from its terminal.
#include "autolog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "errstdou.h"

// A failed lookup gives NO_UID rather than 0, because 0 is root; callers must test for it before
// using the id.
uid_t user_uid(const char *name) {
    const passwd *pw = getpwnam(name);
    return pw ? pw->pw_uid : NO_UID;
}

gid_t user_gid(const char *name) {
    const passwd *pw = getpwnam(name);
    return pw ? pw->pw_gid : NO_GID;
}

namespace {

// The supplementary groups of the account uid; only gid when it has none.
int set_groups_for(uid_t uid, gid_t gid) {
    const passwd *pw = getpwuid(uid);
    if (pw != nullptr)
        return initgroups(pw->pw_name, gid);
    return setgroups(1, &gid);
}

// Checks the saved ids too: a process could return to a leftover saved id later, even when its
// real and effective ids look right.
bool is_exactly(uid_t uid, gid_t gid) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return false;
    return ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid;
}

} // namespace

uid_t setuserid(uid_t uid, gid_t gid, uid_t base_uid) {
    bool ok = setuid(base_uid) == 0;
    ok = ok && set_groups_for(uid, gid) == 0;
    ok = ok && setgid(gid) == 0;
    ok = ok && setuid(uid) == 0;
    if (ok && is_exactly(uid, gid))
        return getuid();
    int saved = errno;
    trace_log(1, "setuserid %u %u failed: %d\n", static_cast<unsigned>(uid),
              static_cast<unsigned>(gid), saved);
    // A half-done switch should not keep root's ids or groups: drop to the
    // target without supplementary groups where the kernel lets us. Either
    // way the caller only refuses the login and ends the process.
    if (uid != 0 && (geteuid() == 0 || getuid() == 0)) {
        setgroups(0, nullptr);
        if (setgid(gid) == 0)
            setuid(uid);
    }
    errno = saved;
    return NO_UID;
}

const char *own_home_dir() {
    static char home[4096];
    const passwd *pw = getpwuid(getuid());
    if (pw != nullptr) {
        snprintf(home, sizeof home, "%s", pw->pw_dir);
        return home;
    }
    trace_log(1, "Cannot find home dir: %d\n", errno);
    const char *env = getenv("HOME");
    snprintf(home, sizeof home, "%s", env ? env : "");
    trace_log(1, "Using HOME (%s) from environment\n", home);
    return home;
}

// An empty login name in the account entry counts as missing and falls back to USER; with neither,
// the result is an empty string.
const char *own_user_name() {
    static char name[256];
    const passwd *pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_name[0] != '\0') {
        snprintf(name, sizeof name, "%s", pw->pw_name);
    } else {
        const char *env = getenv("USER");
        snprintf(name, sizeof name, "%s", env ? env : "");
    }
    trace_log(1, "User name: %s\n", name);
    return name;
}

int detach_daemon() {
    pid_t pid = fork();
    if (pid < 0)
        execerror("detach_daemon", "Can not fork into the background: %d", errno);
    if (pid > 0)
        exit(0);
    // A process group of its own keeps the terminal's keyboard signals, sent to the foreground
    // group, away from the daemon.
    setpgid(0, 0);
    signal(SIGHUP, SIG_IGN);
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    if (debug_level > 0)
        return -1;
    // freopen closes the old stream even when the new open fails, so the console is tested before
    // any stream is given up.
    if (access("/dev/console", W_OK) != 0)
        return -1;
    // Standard input is opened for writing too: the streams only ever point
    // the operator at the console.
    bool moved = freopen("/dev/console", "w", stdin) != nullptr;
    // The call stands left of && so that it is tried even if an earlier stream failed.
    moved = freopen("/dev/console", "w", stdout) != nullptr && moved;
    moved = freopen("/dev/console", "w", stderr) != nullptr && moved;
    return moved ? 0 : -1;
}
