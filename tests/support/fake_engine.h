// A stand-in for veskd that speaks exact bytes, for the answers the real
// engine never gives (other protocol versions, cut or malformed replies).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake {

// The packet of a text: 4-byte little-endian length, then the text.
std::string frame(std::string_view text);

struct Peer {
    int fd = -1;
    std::vector<std::string> *received = nullptr;

    void send(std::string_view text);     // one packet
    void sendRaw(std::string_view bytes); // bytes as they are
    // The next packet's text; "<eof>" when the client has closed.
    std::string recv();
    // The usual greeting, then reads the user name and accepts it.
    void greet();
};

// Listens on the engine's UNIX socket path (or its TCP port on the loopback)
// and serves the n-th accepted connection with the n-th script, in a thread.
class Engine {
  public:
    using Script = std::function<void(Peer &)>;
    explicit Engine(std::vector<Script> scripts, bool tcp = false);
    ~Engine();
    // Waits for the scripts to end; afterwards received holds every packet
    // the client sent, in order.
    void join();
    std::vector<std::string> received;

  private:
    bool tcp;
    int listenFd = -1;
    std::thread thread;
};

} // namespace fake
