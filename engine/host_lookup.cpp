// The resolver process and its conversation with the loop: a request is a
// tag and an IPv4 address, an answer the tag and the peer's name (empty for
// none), one datagram each, taken in the order asked.
#include "host_lookup.h"

#include "acl.h"
#include "client.h"
#include "coding.h"
#include "fd_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t REQUEST_LEN = 4 + 4 + 2; // tag, address, port
constexpr size_t ANSWER_MAX = 4 + NI_MAXHOST;

struct Asked {
    unsigned tag;
    sockaddr_in peer;
    bool wanted;
};

pid_t resolverPid = -1;
int resolverFd = -1;
// In the order the resolver takes them; the front is the one it works on.
std::deque<Asked> asked;
double lastComplaint = -1;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void complain(const char *call, int err) {
    double now = monotonicSeconds();
    if (lastComplaint >= 0 && now - lastComplaint < 1.0)
        return;
    lastComplaint = now;
    fprintf(stderr, "Can't start host lookup : %s : %s\n", call, strerror(err));
}

// The resolver: one lookup at a time, each bounded by an alarm of its own
// (a lookup that overruns ends the process, and the loop starts another).
[[noreturn]] void resolverMain(int fd, pid_t loop) {
    if (fd != 3) {
        dup2(fd, 3);
        fd = 3;
    }
    close_range(4, ~0U, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN; // the loop stops it; a terminal's ^C is the loop's
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (getppid() != loop)
        _exit(0); // the loop ended before the death signal was set
    unsigned char request[REQUEST_LEN];
    for (;;) {
        ssize_t n = recv(fd, request, sizeof request, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(REQUEST_LEN))
            _exit(0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        memcpy(&peer.sin_addr.s_addr, request + 4, 4);
        memcpy(&peer.sin_port, request + 8, 2);
        alarm(HOST_LOOKUP_SECONDS + 1);
        char *name = peerHostName(&peer);
        alarm(0);
        unsigned char answer[ANSWER_MAX];
        memcpy(answer, request, 4);
        size_t len = name ? strnlen(name, NI_MAXHOST) : 0;
        if (name)
            memcpy(answer + 4, name, len);
        free(name);
        if (send(fd, answer, 4 + len, MSG_NOSIGNAL) < 0)
            _exit(0);
    }
}

void endResolver() {
    if (resolverPid > 0) {
        kill(resolverPid, SIGKILL);
        waitpid(resolverPid, nullptr, 0);
    }
    if (resolverFd >= 0)
        close(resolverFd);
    resolverPid = -1;
    resolverFd = -1;
}

bool startResolver() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
        complain("socketpair", errno);
        return false;
    }
    pid_t loop = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(ends[0]);
        close(ends[1]);
        complain("fork", err);
        return false;
    }
    if (pid == 0) {
        close(ends[0]);
        resolverMain(ends[1], loop);
    }
    close(ends[1]);
    resolverPid = pid;
    resolverFd = keepAboveClients(ends[0]);
    return true;
}

bool sendRequest(const Asked &a) {
    unsigned char request[REQUEST_LEN];
    encodeFixed32(request, a.tag);
    memcpy(request + 4, &a.peer.sin_addr.s_addr, 4);
    memcpy(request + 8, &a.peer.sin_port, 2);
    return send(resolverFd, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(REQUEST_LEN);
}

// A new resolver, asked again for every name still wanted; false when none
// can be started, and the wanted ones are then dropped from the queue.
bool replaceResolver() {
    endResolver();
    std::deque<Asked> again;
    for (const Asked &a : asked)
        if (a.wanted)
            again.push_back(a);
    asked.clear();
    if (!startResolver())
        return false;
    for (const Asked &a : again) {
        if (!sendRequest(a)) {
            complain("send", errno);
            return false;
        }
        asked.push_back(a);
    }
    return true;
}

} // namespace

bool lookupStart() {
    return resolverFd >= 0 || startResolver();
}

int lookupAsk(unsigned tag, const sockaddr_in &peer) {
    Asked a{tag, peer, true};
    // No resolver yet, or the last one is gone: a new one, asked again what
    // the last one owed.
    if (resolverFd < 0 || !sendRequest(a)) {
        if (!replaceResolver())
            return -1;
        if (!sendRequest(a)) {
            complain("send", errno);
            return -1;
        }
    }
    asked.push_back(a);
    return 0;
}

int lookupSocket() {
    return resolverFd;
}

void lookupTakeAnswers(void (*take)(unsigned tag, const char *name)) {
    while (resolverFd >= 0) {
        unsigned char answer[ANSWER_MAX + 1];
        ssize_t n = recv(resolverFd, answer, ANSWER_MAX, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 4 || asked.empty()) {
            // Ended (or answered out of turn): what it owed goes to another.
            std::deque<Asked> owed = asked;
            if (!replaceResolver())
                for (const Asked &a : owed)
                    if (a.wanted)
                        take(a.tag, nullptr);
            return;
        }
        unsigned tag = decodeFixed32(answer);
        answer[n] = '\0';
        while (!asked.empty() && asked.front().tag != tag)
            asked.pop_front();
        if (asked.empty())
            continue;
        bool wanted = asked.front().wanted;
        asked.pop_front();
        if (wanted)
            take(tag, n > 4 ? reinterpret_cast<char *>(answer + 4) : nullptr);
    }
}

void lookupCancel(unsigned tag) {
    for (Asked &a : asked)
        if (a.tag == tag)
            a.wanted = false;
    if (!asked.empty() && asked.front().tag == tag)
        replaceResolver();
}

void lookupStop() {
    if (resolverPid > 0)
        kill(resolverPid, SIGKILL);
}
