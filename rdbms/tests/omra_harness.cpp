// The omra test harness: a gateway started in the sandbox with its own
// install folder, and a client that speaks records byte for byte.
#include "omra_harness.h"

#include "daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace vesktest;

namespace omratest {

// Cuts as well as pads: a value of exactly the width fills the slot and leaves no NUL.
static std::string slot(const std::string &v, size_t width) {
    std::string s = v;
    s.resize(width, '\0');
    return s;
}

// A length set in the request wins over the real one, so a test can announce a size that does not
// match what it sends. The text goes before the body, although the body's length comes first in
// the header.
std::string encode(const Request &r) {
    std::string len = r.len.empty() ? std::to_string(r.body.size()) : r.len;
    std::string tlen = r.tlen.empty() ? std::to_string(r.text.size()) : r.tlen;
    return slot(len, 8) + slot(r.cu, 8) + slot(r.ac, 8) + slot(r.pr, 8) + slot(r.fi, 8) +
           slot(r.sqlerr, 8) + std::string(1, r.type) + slot(tlen, 7) + r.text + r.body;
}

std::string be32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

// Unlike slot(), this keeps the last byte for a NUL: a name of 40 characters in a field of 32
// leaves 31 and the NUL.
static std::string field(const std::string &v, size_t width) {
    std::string s = v.substr(0, width - 1);
    s.resize(width, '\0');
    return s;
}

// The widths add up to 54 bytes for each column.
std::string h_column(const std::string &name, const char *type, const char *width,
                     const char *length, const char *scale, const char *flag) {
    return field(name, 32) + field(type, 4) + field(width, 8) + field(length, 4) + field(scale, 4) +
           field(flag, 2);
}

// The length counts the closing NUL, so "bolt" gives a length of 5 and 9 bytes in all.
std::string w_value(const std::string &v) {
    return be32(uint32_t(v.size() + 1)) + v + '\0';
}

OmraClient::~OmraClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool OmraClient::open(const std::string &opening) {
    fd_ = connect_tcp("127.0.0.1", OM_PORT);
    if (fd_ < 0)
        return false;
    Request o;
    o.type = 'O';
    o.cu = "0";
    o.body = opening;
    if (!send(o))
        return false;
    Record l = recv();
    // Both lengths must be zero; an l record that carries anything more counts as a failed
    // opening.
    return l.type == 'l' && l.len == 0 && l.text.empty();
}

bool OmraClient::send(const Request &r) {
    return send_raw(encode(r));
}

bool OmraClient::send_raw(const std::string &bytes) {
    return send_all(fd_, bytes);
}

// Copying the slot stops atol() at its width; a full slot has no NUL, and the digits of the next
// one would be read along.
static long slot_value(const std::string &head, size_t at, size_t width) {
    return atol(std::string(head, at, width).c_str());
}

// The timeout is passed anew to each of up to three reads: header, text, body.
Record OmraClient::recv(int timeout_ms) {
    Record r;
    std::string head, text, body;
    if (!recv_exact(fd_, 56, head, timeout_ms))
        return r;
    long tlen = slot_value(head, 49, 7);
    long len = slot_value(head, 0, 8);
    // Lengths of zero or less read nothing. The fields of r are filled only after all parts have
    // arrived, so a broken-off record comes back as a default Record.
    if ((tlen > 0 && !recv_exact(fd_, size_t(tlen), text, timeout_ms)) ||
        (len > 0 && !recv_exact(fd_, size_t(len), body, timeout_ms)))
        return r;
    r.type = head[48];
    r.len = len;
    r.cu = slot_value(head, 8, 8);
    r.ac = slot_value(head, 16, 8);
    r.pr = slot_value(head, 24, 8);
    r.fi = slot_value(head, 32, 8);
    r.sqlerr = slot_value(head, 40, 8);
    r.text = text;
    r.body = body;
    return r;
}

Record OmraClient::login(const std::string &user_text, const std::string &cu) {
    Request u;
    u.type = 'U';
    u.cu = cu;
    u.body = user_text;
    return ask(u);
}

// Meant for requests answered by one record. After one with several replies, the rest stay queued,
// and the next ask() would take one of them for its own.
Record OmraClient::ask(const Request &r) {
    if (!send(r))
        return Record{};
    return recv();
}

bool OmraClient::closed_by_peer(int timeout_ms) {
    return wait_closed(fd_, timeout_ms);
}

// Ends only the sending side, so replies can still be read.
void OmraClient::shut_write() {
    shutdown(fd_, SHUT_WR);
}

Process spawn_root_only(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::string &cwd, const std::string &capture_prefix) {
    int ready[2], mapped[2];
    if (pipe(ready) != 0 || pipe(mapped) != 0)
        return Process{};
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(mapped[1]);
        // The byte tells the parent whether the namespace stands: 0, or the
        // errno of the refusal.
        char c = unshare(CLONE_NEWUSER) == 0 ? 0 : char(errno);
        if (write(ready[1], &c, 1) != 1 || c != 0 || read(mapped[0], &c, 1) != 1)
            _exit(126);
        // The program inherits the namespace; its status is this process's.
        Process p = spawn(argv, env, cwd, capture_prefix);
        int st = wait_exit(p, 10000);
        _exit(st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 125);
    }
    close(ready[1]);
    close(mapped[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 0) {
        // Inside a chroot, or where the administrator forbids them, the
        // kernel makes no user namespace: the test cannot run here.
        ADD_FAILURE() << "cannot make a user namespace for " << argv[0] << ": "
                      << strerror(c != 0 ? c : EPIPE)
                      << " (a chroot gives none; use a VM or a container)";
        close(ready[0]);
        close(mapped[1]);
        waitpid(pid, nullptr, 0);
        return Process{};
    }
    for (const char *map : {"uid_map", "gid_map"}) {
        // Without its maps the program fails the gateway's root check.
        int fd = open(("/proc/" + std::to_string(pid) + "/" + map).c_str(), O_WRONLY);
        if (fd >= 0 && write(fd, "0 0 1\n", 6) != 6)
            perror(map);
        if (fd >= 0)
            close(fd);
    }
    if (write(mapped[1], &c, 1) != 1)
        kill(pid, SIGKILL);
    close(ready[0]);
    close(mapped[1]);
    Process p;
    p.pid = pid;
    return p;
}

Gateway::~Gateway() {
    // The processes go first, as they work and log in the directories removed below.
    stop_all();
    if (!install_.empty())
        remove_tree(install_);
    if (!work_.empty())
        remove_tree(work_);
}

bool Gateway::start(std::vector<std::string> args, std::vector<std::string> env) {
    // The detached listener becomes our child, so that we stop and reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    install_ = make_temp_dir("ominst");
    work_ = make_temp_dir("omwork");
    chmod(install_.c_str(), 0755);
    chmod(work_.c_str(), 0777);
    write_file(install_ + "/tandel.str", read_file(TANDEL_STR));
    args.insert(args.begin(), bin_);
    args.push_back("-m");
    args.push_back(install_);
    for (const char *name : {"DBX_SRV=", "DBX_SQLSRV_CHILD=", "SQLUSR="})
        env.insert(env.begin(), name);
    Process p = root_only ? spawn_root_only(args, env, work_, work_ + "/cmd")
                          : spawn(args, env, work_, work_ + "/cmd");
    int st = wait_exit(p, 10000);
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && wait_tcp(OM_PORT);
}

void Gateway::stop_all() {
    for (pid_t pid : pids()) {
        Process p{pid, "", ""};
        stop(p, SIGKILL, 5000);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::vector<pid_t> Gateway::pids() const {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string dir = "/proc/" + std::string(e->d_name);
        std::string cmd = read_file(dir + "/cmdline");
        // Including the NUL after argv[0] rules out longer paths with the same beginning.
        bool ours = cmd.compare(0, bin_.size() + 1, bin_ + std::string(1, '\0')) == 0;
        if (ours && proc_status(pid, "State").compare(0, 1, "Z") != 0)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Keeps the processes whose parent is also a gateway. The listener is left out, since its parent
// is the test program.
std::vector<pid_t> Gateway::children() const {
    std::vector<pid_t> all = pids(), out;
    for (pid_t pid : all) {
        pid_t parent = atoi(proc_status(pid, "PPid").c_str());
        for (pid_t p : all)
            if (p == parent)
                out.push_back(pid);
    }
    return out;
}

std::string Gateway::log() const {
    return read_file(work_ + "/zzvsk_tevsrv");
}

std::string proc_status(pid_t pid, const std::string &key) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    // The newline and the colon fix both ends of the key, so that "Pid" is not found inside
    // "PPid".
    size_t at = text.find("\n" + key + ":\t");
    // The first line has no newline before it and needs a check of its own.
    if (text.compare(0, key.size() + 2, key + ":\t") == 0)
        at = 0;
    else if (at != std::string::npos)
        at += 1;
    else
        return "";
    // Skips the key, its colon and the tab, 6 characters for "PPid".
    size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace omratest
