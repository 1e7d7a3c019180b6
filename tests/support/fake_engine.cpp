/*
 * Plays the engine's side of a connection from scripts. The Engine constructor opens the listening
 * socket before it starts its thread, so a client can connect as soon as the constructor returns.
 * The thread then accepts one client per script, and Peer logs the packets it reads in the
 * engine's received list, which has no lock: call join() before reading it.
 */
#include "fake_engine.h"

#include "daemon.h"
#include "vesk_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace fake {

// A text of 5 bytes is preceded by 05 00 00 00.
std::string frame(std::string_view text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(text);
    return out;
}

void Peer::send(std::string_view text) {
    vesktest::send_all(fd, frame(text));
}

void Peer::sendRaw(std::string_view bytes) {
    vesktest::send_all(fd, bytes);
}

// A time-out or a packet cut short also gives "<eof>", and neither is logged.
std::string Peer::recv() {
    std::string header, text;
    if (!vesktest::recv_exact(fd, 4, header))
        return "<eof>";
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    if (n > 0 && !vesktest::recv_exact(fd, n, text))
        return "<eof>";
    received->push_back(text);
    return text;
}

void Peer::greet() {
    send("0:4:1.0.5\n");
    recv();
    send("-100:\n");
}

Engine::Engine(std::vector<Script> scripts, bool tcp) : tcp(tcp) {
    vesktest::require_sandbox();
    if (tcp) {
        listenFd = vesktest::listen_tcp_loopback(vesktest::VESKD_PORT, 8);
        if (listenFd < 0)
            perror("bind");
    } else {
        listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/vesk");
        // bind fails when the path already exists, even if it is left from an earlier run.
        unlink(addr.sun_path);
        if (bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            perror("bind");
        chmod(addr.sun_path, 0666); // clients of any user
        listen(listenFd, 8);
    }
    thread = std::thread([this, scripts = std::move(scripts)] {
        for (const Script &script : scripts) {
            pollfd p{listenFd, POLLIN, 0};
            // Without a client for 10 seconds the thread gives up, so join() does not hang on
            // scripts that were not reached.
            if (poll(&p, 1, 10000) != 1)
                return;
            Peer peer{accept(listenFd, nullptr, nullptr), &received};
            if (peer.fd < 0)
                return;
            script(peer);
            close(peer.fd);
        }
    });
}

void Engine::join() {
    if (thread.joinable())
        thread.join();
}

Engine::~Engine() {
    // The thread still uses listenFd, so it has to end before the socket is closed.
    join();
    close(listenFd);
    if (!tcp)
        unlink("/dev/vesk");
}

} // namespace fake
