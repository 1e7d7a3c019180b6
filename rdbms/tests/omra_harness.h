// A vsk_tevsrv started in the test sandbox and an omra client that talks
// records to it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "daemon.h"

namespace omratest {

using vesktest::eventually;

constexpr int OM_PORT = 11027;

// A decoded record: the header's slots, its text and its body.
struct Record {
    char type = 0;
    long len = 0, cu = 0, ac = 0, pr = 0, fi = 0, sqlerr = 0;
    std::string text, body;
};

// The slots of a record a client sends; every slot is written as text.
struct Request {
    char type = 'C';
    std::string cu = "1", ac = "0", pr = "0", fi = "0", sqlerr = "0";
    std::string text, body;
    std::string len;  // empty: the body's length
    std::string tlen; // empty: the text's length
};

std::string encode(const Request &r);
std::string be32(uint32_t v);
// One column record of an "h" body, each field as text with its NUL.
std::string h_column(const std::string &name, const char *type, const char *width,
                     const char *length, const char *scale, const char *flag);
// One value of a "w" body.
std::string w_value(const std::string &v);

class OmraClient {
  public:
    OmraClient() = default;
    OmraClient(const OmraClient &) = delete;
    OmraClient &operator=(const OmraClient &) = delete;
    ~OmraClient();

    // Connects, sends the opening record and reads the "l" record.
    bool open(const std::string &opening = "ann app");
    bool send(const Request &r);
    bool send_raw(const std::string &bytes);
    // The next record; type 0 when the stream ended or timed out.
    Record recv(int timeout_ms = 10000);
    // Logs in with "U" and returns the "u" record.
    Record login(const std::string &user_text, const std::string &cu = "1");
    // The record answering one request.
    Record ask(const Request &r);
    bool closed_by_peer(int timeout_ms = 10000);
    void shut_write();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// As vesktest::spawn, in a user namespace of its own that maps root alone:
// the program runs as root there, yet can take no other user's or group's ids.
vesktest::Process spawn_root_only(const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env, const std::string &cwd,
                                  const std::string &capture_prefix);

// A detached gateway of the given binary with its own install and working
// directories, started with a clean environment.
class Gateway {
  public:
    explicit Gateway(std::string bin) : bin_(std::move(bin)) {}
    ~Gateway();
    bool start(std::vector<std::string> args = {"-dddd"}, std::vector<std::string> env = {});
    bool root_only = false; // start it through spawn_root_only
    void stop_all();
    std::vector<pid_t> pids() const;
    // The per-client processes: gateway processes whose parent is one too.
    std::vector<pid_t> children() const;
    std::string log() const;
    const std::string &work() const { return work_; }
    const std::string &install() const { return install_; }

  private:
    std::string bin_, install_, work_;
};

// A line of /proc/<pid>/status without its key, e.g. "Uid" -> "0\t0\t0\t0".
std::string proc_status(pid_t pid, const std::string &key);

} // namespace omratest
