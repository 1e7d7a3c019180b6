/*
 * Runs a real veskd in a temporary home folder and speaks its packet protocol to it. Veskd::start
 * prepares the home and environment, spawns the program and, if asked, waits until it is ready;
 * login then connects and runs the handshake, after which VeskConn carries requests and answers. A
 * packet is a 4-byte little-endian length followed by text, and the texts begin with a numeric
 * code and a colon. The destructor of Veskd stops the process and removes its files.
 */
#include "vesk_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vesktest {

namespace {

long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The kernel's table of UNIX sockets lists a listener with the accept flag.
bool unix_listening(const std::string &path) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string num, refs, proto, flags, type, state, inode, p;
        ls >> num >> refs >> proto >> flags >> type >> state >> inode >> p;
        // Unnamed sockets have no last column, so p stays empty for them and does not match a real
        // path.
        if (p == path && flags == "00010000")
            return true;
    }
    return false;
}

// Bit sig-1 of the SigCgt mask in /proc/PID/status.
bool catches_signal(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) != 0)
            continue;
        // The mask is hexadecimal: a value of 6 has bits 1 and 2 set, so signals 2 (SIGINT) and 3
        // (SIGQUIT) have handlers.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1ULL;
    }
    return false;
}

} // namespace

std::string packet(std::string_view text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(text);
    return out;
}

bool fresh_network() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// The descriptor held so far is closed first, and the source is set to -1 so that two objects do
// not close the same one.
VeskConn &VeskConn::operator=(VeskConn &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void VeskConn::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool VeskConn::send_raw(std::string_view bytes) {
    return ok() && send_all(fd_, bytes);
}

std::optional<std::string> VeskConn::recv_packet(int timeout_ms) {
    if (!ok())
        return std::nullopt;
    long deadline = now_ms() + timeout_ms;
    std::string header, text;
    if (!recv_exact(fd_, 4, header, timeout_ms))
        return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    // The length has been consumed but the text has not, so after this the stream is out of step
    // and the connection is of no further use.
    if (n > 32768)
        return std::nullopt;
    long left = deadline - now_ms();
    // Header and text share one deadline. If the header used it up, 1 ms is still granted, as
    // recv_exact would otherwise give up without looking at a text that has already arrived.
    if (n > 0 && !recv_exact(fd_, n, text, static_cast<int>(left > 0 ? left : 1)))
        return std::nullopt;
    return text;
}

// request(3, "x") sends "3:x\n". A failed send, a time-out and an empty packet all come back as
// "".
std::string VeskConn::request(int code, std::string_view arg, int timeout_ms) {
    std::string text = std::to_string(code) + ":" + std::string(arg) + "\n";
    if (!send_packet(text))
        return "";
    return recv_packet(timeout_ms).value_or("");
}

// On a time-out or a lost connection the packets received so far are returned, so a complete
// SELECT answer is recognised by its closing "-100:\n".
std::vector<std::string> VeskConn::query(std::string_view sql, int timeout_ms) {
    std::vector<std::string> packets;
    std::string first = request(3, sql, timeout_ms);
    if (first.empty())
        return packets;
    packets.push_back(first);
    int fields = 0;
    char colon = 0;
    // A SELECT header is "1:<fields>:\n"; every other answer is one packet.
    if (sscanf(first.c_str(), "1:%d%c", &fields, &colon) != 2 || colon != ':')
        return packets;
    // Two runs of packets follow the header, each closed by "-100:\n". An error packet "-1:" ends
    // the answer only in the first run; in the second, a packet that starts that way is kept as
    // data.
    for (int part = 0; part < 2; ++part) {
        for (;;) {
            auto p = recv_packet(timeout_ms);
            if (!p)
                return packets;
            packets.push_back(*p);
            if (*p == "-100:\n")
                break;
            if (part == 0 && p->rfind("-1:", 0) == 0)
                return packets;
        }
    }
    return packets;
}

std::vector<std::string> VeskConn::list(int code, std::string_view arg, int timeout_ms) {
    std::vector<std::string> packets;
    std::string text = std::to_string(code) + ":" + std::string(arg) + "\n";
    if (!send_packet(text))
        return packets;
    while (auto p = recv_packet(timeout_ms)) {
        packets.push_back(*p);
        // "-1:" means an error only as the first packet; later on it can be the start of a list
        // entry.
        if (*p == "-100:\n" || (packets.size() == 1 && p->rfind("-1:", 0) == 0))
            break;
    }
    return packets;
}

bool VeskConn::handshake(const std::string &user, int timeout_ms) {
    // The server speaks first. A missing packet is an empty optional, which compares unequal to
    // the greeting.
    if (recv_packet(timeout_ms) != VESKD_GREETING)
        return false;
    if (!send_packet(user + "\n"))
        return false;
    return recv_packet(timeout_ms) == "-100:\n";
}

bool VeskConn::closed_by_peer(int timeout_ms) {
    return ok() && wait_closed(fd_, timeout_ms);
}

Veskd::~Veskd() {
    // The process goes first, so that it cannot write into the home folder while that is being
    // removed.
    if (proc_.pid > 0)
        vesktest::stop(proc_, SIGKILL, 2000);
    if (!home_.empty())
        remove_tree(home_);
    if (!capture_.empty()) {
        unlink(proc_.out_path.c_str());
        unlink(proc_.err_path.c_str());
    }
}

bool Veskd::start(const VeskdOptions &opts) {
    require_sandbox();
    // Has to precede spawn, because the daemon gets the namespace its parent is in at the fork.
    if (opts.new_network && !fresh_network())
        return false;
    home_ = make_temp_dir("veskhome");
    if (home_.empty() || mkdir((home_ + "/veskdb").c_str(), 0755) != 0)
        return false;
    for (const auto &db : opts.databases)
        if (mkdir((home_ + "/veskdb/" + db).c_str(), 0755) != 0)
            return false;
    if (opts.acl)
        write_file(home_ + "/vesk.acl", *opts.acl);
    std::vector<std::string> env{"VESK_HOME=" + home_};
    // spawn() takes "NAME=" as removal, so an empty value is passed down
    // through this process's own environment.
    bool empty_debug = opts.debug && opts.debug->empty();
    // Three cases: no value removes an inherited variable, a text sets it, and an empty text must
    // reach the daemon as an empty variable. The last is set here only until spawn has copied the
    // environment.
    if (empty_debug)
        setenv("VANDREL_DEBUG", "", 1);
    else
        env.push_back("VANDREL_DEBUG=" + opts.debug.value_or(""));
    // Added last so that a test's own entries override the ones above.
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    // The captures lie beside the home folder, not in it, so remove_tree misses them and the
    // destructor unlinks them.
    capture_ = home_ + ".veskd";
    proc_ = spawn({bin_}, env, "/", capture_);
    if (empty_debug)
        unsetenv("VANDREL_DEBUG");
    if (proc_.pid <= 0)
        return false;
    return !opts.wait_ready || wait_ready();
}

bool Veskd::wait_ready(int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        // An early exit, such as a failed execve, ends the wait at once instead of using up the
        // time-out.
        if (!running())
            return false;
        // Sockets alone are not enough: a SIGINT or SIGQUIT sent before its handler is installed
        // would kill the daemon by default action.
        if (wait_tcp(VESKD_PORT, 1) && unix_listening(VESKD_SOCKET) &&
            catches_signal(proc_.pid, SIGINT) && catches_signal(proc_.pid, SIGQUIT))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

VeskConn Veskd::connect_unix() const {
    return VeskConn(vesktest::connect_unix(VESKD_SOCKET));
}

VeskConn Veskd::connect_tcp() const {
    return VeskConn(vesktest::connect_tcp("127.0.0.1", VESKD_PORT));
}

// A refused login gives back a closed connection, so callers check ok() before using it.
VeskConn Veskd::login(bool tcp, const std::string &user) const {
    VeskConn c = tcp ? connect_tcp() : connect_unix();
    if (!c.handshake(user))
        c.close();
    return c;
}

VeskConn Veskd::login_as(uid_t uid, const std::string &user) const {
    uid_t saved = geteuid();
    if (seteuid(uid) != 0)
        return VeskConn();
    // For a UNIX socket the kernel records the peer's credentials at connect, so only this step
    // runs under uid; the handshake can follow with the old identity restored.
    VeskConn c = connect_unix();
    if (seteuid(saved) != 0)
        return VeskConn();
    if (!c.handshake(user))
        c.close();
    return c;
}

bool Veskd::blocked_in(long nr, int timeout_ms) const {
    const std::string path = "/proc/" + std::to_string(proc_.pid) + "/syscall";
    return eventually(
        [&] {
            std::string text = read_file(path);
            // The file starts with the system call number, or with "running" when the process is
            // not blocked. strtol turns that word into 0, which is a valid call number, hence the
            // separate test.
            return !text.empty() && std::strtol(text.c_str(), nullptr, 10) == nr &&
                   text.compare(0, 7, "running") != 0;
        },
        timeout_ms);
}

int Veskd::stop(int sig, int timeout_ms) {
    return vesktest::stop(proc_, sig, timeout_ms);
}

int Veskd::wait_exit(int timeout_ms) {
    return vesktest::wait_exit(proc_, timeout_ms);
}

bool Veskd::running() {
    // This reaps an ended daemon, so a stop() or wait_exit() after a false result returns -1, not
    // the exit status.
    return alive(proc_);
}

} // namespace vesktest
