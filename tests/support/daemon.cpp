/*
 * Gives tests the means to run a daemon and watch it from outside: it forks the program, captures
 * its output in files, polls for sockets and process state, and moves bytes over connections. A
 * Process goes from spawn to stop, wait_exit or alive, which share one rule: pid becomes -1 once
 * the child is reaped, so a number the kernel may reuse is not signalled later. Most waits take a
 * monotonic deadline and poll in short steps. Process state comes from /proc, so this part works
 * on Linux only.
 */
#include "daemon.h"

#include "fd_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace vesktest {

namespace {

// A write to a peer that has gone fails the test's check instead of ending
// the whole test binary without a word; the programs it starts get the
// default action back (spawn).
[[maybe_unused]] const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The monotonic clock keeps deadlines right when the wall clock is set while a test runs.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

// Returns only when the host name matches; otherwise it prints the command to use and exits with
// status 2, without returning to the caller.
void require_sandbox() {
    utsname host{};
    if (uname(&host) == 0 && strcmp(host.nodename, "vesk-test") == 0)
        return;
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "this test";
    // For "/b/t/foo" the message gets folder "/b/t" and test name "foo". Without a slash, rfind
    // gives npos, the folder becomes "." and slash + 1 wraps to 0, so the whole text serves as the
    // name.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    fprintf(stderr,
            "%s: starts daemons on the machine's port numbers and socket paths, so it runs\n"
            "only inside the test sandbox. Run it from its build folder with\n"
            "    cd %s && ctest -R '^%s$' --output-on-failure\n"
            "or, as root, as %s -- %s\n",
            path.c_str(), dir.c_str(), path.substr(slash + 1).c_str(), VESK_SANDBOX_SCRIPT,
            path.c_str());
    exit(2);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A failed fork leaves pid at -1. Failures in the child show only in its exit code: 126 when its
// files or folder cannot be set up, 127 when execve fails. argv[0] must be a path, because execve
// does not search PATH.
Process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &cwd, const std::string &capture_prefix) {
    require_sandbox();
    Process p;
    p.out_path = capture_prefix + ".out";
    p.err_path = capture_prefix + ".err";

    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    // Later entries win, because each one first removes what has the same name. "A=1" replaces an
    // inherited "A=0", while "A=" or a bare "A" just drops it. The '=' is part of the comparison,
    // so "AB=x" survives an entry for "A".
    for (const auto &kv : env) {
        auto eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        for (auto it = envs.begin(); it != envs.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0)
                it = envs.erase(it);
            else
                ++it;
        }
        if (eq != std::string::npos && eq + 1 < kv.size())
            envs.push_back(kv);
    }
    // These arrays point into argv and envs, so neither may change before execve. Building them
    // before the fork spares the child from allocating memory, which could hang if another thread
    // held the allocator's lock.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across execve, so the default has to be restored here.
        signal(SIGPIPE, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The test's own sockets must not live on in the child: a copy held there would keep a
        // connection open after the test closes its end, and the peer would see no end of stream.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    p.pid = pid;
    return p;
}

// The result is the raw wait status, to be read with WIFEXITED and the like: exit code 3 arrives
// as 768 on Linux. After a time-out it is -1 and p.pid is kept, which is how stop() tells a
// process that is still running from one that has been reaped.
int wait_exit(Process &p, int timeout_ms) {
    if (p.pid <= 0)
        return -1;
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) {
            p.pid = -1;
            return status;
        }
        if (r < 0) {
            p.pid = -1;
            return -1;
        }
        if (now_ms() > deadline)
            return -1;
        sleep_ms(5);
    }
}

int stop(Process &p, int sig, int timeout_ms) {
    if (p.pid <= 0)
        return -1;
    kill(p.pid, sig);
    int status = wait_exit(p, timeout_ms);
    // A pid that is still set means the time ran out. The status of the forced kill is dropped, so
    // -1 also tells the caller that sig did not end the process in time.
    if (p.pid > 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
        p.pid = -1;
        return -1;
    }
    return status;
}

// When the process has ended, its status is consumed and lost here, and a later stop() or
// wait_exit() returns -1.
bool alive(Process &p) {
    if (p.pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == 0)
        return true;
    p.pid = -1;
    return false;
}

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The terminating zero must fit too, so with the 108 bytes Linux provides the longest accepted
    // path has 107.
    if (path.size() >= sizeof sa.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(const std::string &host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes numeric addresses only; a name such as "localhost" gives -1.
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_tcp_loopback(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Must come before bind. It lets the port be taken again while connections of an earlier
    // listener are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Looks only for a socket file at the path. The file appears at bind, before listen, so a connect
// right after this returns true can still be refused.
bool wait_unix(const std::string &path, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return true;
        sleep_ms(5);
    }
    return false;
}

bool wait_tcp(int port, int timeout_ms) {
    // A probe connection would count as a client of the daemon; look at the
    // kernel's table of listening sockets instead.
    long deadline = now_ms() + timeout_ms;
    char want[16];
    // The table prints ports as four upper-case hex digits: 8080 is looked for as ":1F90" at the
    // end of the local address.
    snprintf(want, sizeof want, ":%04X", port);
    while (now_ms() < deadline) {
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string slot, local, remote, state;
                ls >> slot >> local >> remote >> state;
                // State 0A is LISTEN; without this test an established connection on the same
                // local port would match as well.
                if (state == "0A" && local.size() > 5 &&
                    local.compare(local.size() - 5, 5, want) == 0)
                    return true;
            }
        }
        sleep_ms(5);
    }
    return false;
}

namespace {

// The fields of /proc/PID/stat behind the command name, the state first.
std::vector<std::string> stat_fields(pid_t pid) {
    // A process that is gone reads as an empty string, so callers get an empty list and must check
    // the size before indexing.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The command name may itself hold spaces and parentheses, so the search is for the last one:
    // "42 (a) b) S 1" yields "S" and "1".
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return fields;
    std::istringstream in(stat.substr(paren + 1));
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

} // namespace

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and this read; the size check then skips it. Field
        // 1 is the parent's pid.
        std::vector<std::string> f = stat_fields(std::stoi(name));
        if (f.size() > 1 && std::stol(f[1]) == pid)
            kids.push_back(std::stoi(name));
    }
    return kids;
}

bool wait_stopped(pid_t pid, int timeout_ms) {
    return eventually(
        [&] {
            // Looks every 2 ms. Only "T" counts; a process stopped by a tracer shows "t" and does
            // not match.
            std::vector<std::string> f = stat_fields(pid);
            return !f.empty() && f[0] == "T";
        },
        timeout_ms, 2000);
}

double cpu_seconds(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13)
        return 0;
    // The state is field 3 of the stat line and sits at index 0, so user time (14) and system time
    // (15) are at 11 and 12. At 100 ticks a second, 150 and 50 ticks give 2.0. A process that
    // cannot be read counts as 0.
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool send_all(int fd, std::string_view bytes) {
    return writeAll(fd, bytes.data(), bytes.size()) == 0;
}

// One deadline covers all the pieces. On false, out keeps the bytes that did arrive; with n of 0
// it returns true without touching fd.
bool recv_exact(int fd, size_t n, std::string &out, int timeout_ms) {
    out.clear();
    long deadline = now_ms() + timeout_ms;
    char buf[65536];
    while (out.size() < n) {
        long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // Asking for no more than is missing leaves the bytes of a following packet in the socket
        // for the next call.
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = read(fd, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// Whatever arrives before the close is read and thrown away, so call this only when no more data
// is wanted.
bool wait_closed(int fd, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            return true;
        // A reset counts as closed: the peer may have closed with our bytes unread. After data or
        // an interrupted read the loop goes on.
        if (got < 0 && errno != EINTR)
            return errno == ECONNRESET;
    }
}

bool wait_hangup(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLRDHUP, 0};
    int r;
    do
        r = poll(&pfd, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    // POLLHUP and POLLERR are reported without being requested. Nothing is read, so pending data
    // stays available.
    return r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string drain(int fd, int quiet_ms) {
    std::string out;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    // The quiet time starts anew after each chunk, so a peer that keeps sending keeps this going.
    // End of stream or an error also ends it, with what was collected.
    while (poll(&p, 1, quiet_ms) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A file that cannot be opened gives the same empty string as an empty one. Reading to the end
// instead of asking for the size matters for /proc files, which report size 0.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, std::string_view bytes, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return;
    writeAll(fd, bytes.data(), bytes.size());
    // open() reduces the mode by the umask and ignores it for a file that already exists; this
    // sets it exactly.
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
}

std::string make_temp_dir(const std::string &prefix, const std::string &base) {
    const char *tmp = getenv("TMPDIR");
    std::string root = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = root + "/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return std::string(buf.data());
}

// FTW_DEPTH visits the contents before their folder, as remove() fails on a folder that is not
// empty. FTW_PHYS removes symbolic links themselves and leaves their targets alone.
void remove_tree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 32,
        FTW_DEPTH | FTW_PHYS);
}

} // namespace vesktest
