// Helpers for tests that start the real daemons and talk bytes to them.
// Every process a test starts is stopped by the test, by pid.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vesktest {

struct Process {
    pid_t pid = -1;
    std::string out_path; // standard output is captured here
    std::string err_path; // standard error is captured here
};

// Daemons take the machine-wide port numbers and socket paths, so a test may
// start one only inside the test sandbox (whose host name is "vesk-test").
// Elsewhere this ends the test binary with a message saying how to run it.
void require_sandbox();

// Starts argv[0] with argv, in cwd, with the current environment plus env
// ("NAME=value"; "NAME=" with nothing after '=' removes NAME). Standard input is /dev/null.
Process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &cwd, const std::string &capture_prefix);

// Sends sig and waits up to timeout_ms; kills with SIGKILL after that.
// Returns the wait status, or -1 when the process was not ours.
int stop(Process &p, int sig, int timeout_ms = 10000);

// Waits up to timeout_ms for the process to end on its own; the wait status or -1.
int wait_exit(Process &p, int timeout_ms = 10000);

// True while the process has not ended (reaps it when it has).
bool alive(Process &p);

void sleep_ms(int ms);

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid);
// Waits up to timeout_ms until the process shows as stopped (SIGSTOP).
bool wait_stopped(pid_t pid, int timeout_ms = 5000);
// User and system CPU seconds the process has used.
double cpu_seconds(pid_t pid);

bool wait_unix(const std::string &path, int timeout_ms = 10000);
bool wait_tcp(int port, int timeout_ms = 10000);

int connect_unix(const std::string &path);
int connect_tcp(const std::string &host, int port);
// A TCP socket bound to 127.0.0.1:port (address reuse on) and listening with
// the given backlog; -1 when it cannot be had.
int listen_tcp_loopback(int port, int backlog);

bool send_all(int fd, std::string_view bytes);
// Reads exactly n bytes within timeout_ms; false on end of stream, error or time-out.
bool recv_exact(int fd, size_t n, std::string &out, int timeout_ms = 10000);
// True when the peer has closed (end of stream) within timeout_ms.
bool wait_closed(int fd, int timeout_ms = 10000);
// The same for a reader that must not read: true when the peer has hung up
// within timeout_ms, whatever is still unread.
bool wait_hangup(int fd, int timeout_ms = 10000);
// Everything that arrives until the stream has been quiet for quiet_ms.
std::string drain(int fd, int quiet_ms = 100);

// Polls pred every step_us microseconds until it holds or timeout_ms has
// passed.
template <typename Pred> bool eventually(Pred pred, int timeout_ms = 5000, int step_us = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(step_us));
    }
    return pred();
}

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view bytes, int mode = 0644);
// A new folder prefix.XXXXXX under base (by default $TMPDIR, else /tmp); empty
// when it cannot be made.
std::string make_temp_dir(const std::string &prefix = "vesktest", const std::string &base = "");
void remove_tree(const std::string &path);

} // namespace vesktest
