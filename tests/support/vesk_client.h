// Starting the real veskd in a test and talking exact bytes to it.
//
//   vesktest::Veskd server{VESKD_BIN};
//   ASSERT_TRUE(server.start(vesktest::VeskdOptions().db("shop")));
//   vesktest::VeskConn c = server.login();          // greeting + handshake done
//   EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
//   int status = server.stop();                      // SIGINT, wait status
//
// Every start gets a fresh home directory and a fresh network namespace, so
// tests in one binary never trip over each other's TIME_WAIT on port 1112.
// The binary must run inside the test sandbox (vesk_gtest ... SANDBOX).
#pragma once

#include "daemon.h"

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesktest {

constexpr int VESKD_PORT = 1112;
constexpr const char *VESKD_SOCKET = "/dev/vesk";
constexpr const char *VESKD_GREETING = "0:4:1.0.5\n";

// The 4-byte little-endian length header followed by text.
std::string packet(std::string_view text);

struct VeskdOptions {
    std::vector<std::string> databases; // directories made under veskdb/
    std::optional<std::string> acl;     // contents of vesk.acl
    std::optional<std::string> debug;   // VANDREL_DEBUG
    std::vector<std::string> env;       // more "NAME=value" for veskd
    bool wait_ready = true;             // false: return right after spawning
    bool new_network = true;            // false: share the caller's network namespace

    VeskdOptions &db(std::string name) {
        databases.push_back(std::move(name));
        return *this;
    }
    VeskdOptions &acl_file(std::string text) {
        acl = std::move(text);
        return *this;
    }
    // An empty access file: every client has full access and start-up is quiet.
    static VeskdOptions plainHome() { return VeskdOptions().acl_file(""); }
    VeskdOptions &debug_words(std::string words) {
        debug = std::move(words);
        return *this;
    }
    VeskdOptions &setenv(std::string kv) {
        env.push_back(std::move(kv));
        return *this;
    }
    VeskdOptions &no_wait() {
        wait_ready = false;
        return *this;
    }
    // For a second server next to a first one (both then see one port 1112).
    // Without it, start() moves this process into a new network namespace,
    // and servers started before are no longer reachable over TCP.
    VeskdOptions &same_network() {
        new_network = false;
        return *this;
    }
};

class VeskConn {
  public:
    VeskConn() = default;
    explicit VeskConn(int fd) : fd_(fd) {}
    VeskConn(VeskConn &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    VeskConn &operator=(VeskConn &&o) noexcept;
    VeskConn(const VeskConn &) = delete;
    VeskConn &operator=(const VeskConn &) = delete;
    ~VeskConn() { close(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    bool send_raw(std::string_view bytes);
    bool send_packet(std::string_view text) { return send_raw(packet(text)); }
    // One reply's text; nullopt when the stream ends, fails or times out.
    std::optional<std::string> recv_packet(int timeout_ms = 5000);
    // Sends "code:arg\n" and returns the reply text ("" on failure, which no
    // reply of the server is).
    std::string request(int code, std::string_view arg = "", int timeout_ms = 5000);
    // The whole answer to a Query of sql: one packet, or for a SELECT its
    // header, the rows, "-100:\n", the field packets and "-100:\n" (cut short
    // after an error among the rows). Empty on a failed read.
    std::vector<std::string> query(std::string_view sql, int timeout_ms = 5000);
    // The packets of a list answer (DB List, Table List, Field List) up to
    // and including "-100:\n", or the one error reply.
    std::vector<std::string> list(int code, std::string_view arg = "", int timeout_ms = 5000);
    // Reads the greeting, sends the user name and checks for "-100:\n".
    // The wait is long enough to outlast a server busy with a stalled client.
    bool handshake(const std::string &user = "root", int timeout_ms = 15000);
    // True when the server closes the connection within the time.
    bool closed_by_peer(int timeout_ms = 5000);

  private:
    int fd_ = -1;
};

class Veskd {
  public:
    explicit Veskd(std::string bin) : bin_(std::move(bin)) {}
    Veskd(const Veskd &) = delete;
    Veskd &operator=(const Veskd &) = delete;
    ~Veskd(); // kills a server still running and removes the home

    bool start(const VeskdOptions &opts = {});
    // Waits until both listeners accept and the stop signals are handled.
    bool wait_ready(int timeout_ms = 10000);

    VeskConn connect_unix() const;
    VeskConn connect_tcp() const;
    // A connection over UNIX socket (default) or TCP with the handshake done;
    // not ok() when that failed.
    VeskConn login(bool tcp = false, const std::string &user = "root") const;
    // A UNIX-socket login whose peer credentials carry uid (the kernel takes
    // them at connect time); user is the name the client claims.
    VeskConn login_as(uid_t uid, const std::string &user) const;

    // Sends sig and returns the wait status (-1 when it had to be killed).
    int stop(int sig = SIGINT, int timeout_ms = 10000);
    // Waits for the server to end by itself (after Shutdown).
    int wait_exit(int timeout_ms = 10000);
    bool running();
    // Waits until the server sits in the system call nr (SYS_read, SYS_ppoll
    // ...), so a test can act once the server is held where it means to.
    bool blocked_in(long nr, int timeout_ms = 5000) const;

    std::string out() const { return read_file(proc_.out_path); }
    std::string err() const { return read_file(proc_.err_path); }
    const std::string &home() const { return home_; }
    pid_t pid() const { return proc_.pid; }

  private:
    std::string bin_;
    Process proc_;
    std::string home_;
    std::string capture_;
};

// Puts the calling process (and so the next server it starts) into a fresh
// network namespace with loopback up.
bool fresh_network();

} // namespace vesktest
