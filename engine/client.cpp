// The per-client state of veskd: the client table, the gathering of a
// packet as it arrives, and the answers parked for a reader that is behind.
#include "client.h"

#include "coding.h"
#include "fd_io.h"
#include "packet_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

ClientEntry clientTable[CLIENT_TABLE_SIZE];
Client clients[CLIENT_TABLE_SIZE];

namespace {

// Engine descriptors (the resolver's socket, parked answers' files) start
// here, clear of the client table.
constexpr int ENGINE_FD_BASE = 200;
// How much of a parked file is brought back to memory at a time.
constexpr size_t REFILL_BYTES = 65536;

// The private folder of parked answers' files, made at the first one.
char parkFolder[32] = "";

// A socket that takes no more is no failure: writeAll gives up, and the
// rest is parked.
bool socketFull = false;
bool noRoom(int, size_t) {
    socketFull = true;
    return false;
}

// Sends what the socket takes of n bytes without waiting. -1 on a failed
// write, else the bytes sent.
ssize_t sendWhatFits(int fd, const char *bytes, size_t n) {
    socketFull = false;
    size_t done = 0;
    if (writeAll(fd, bytes, n, noRoom, &done) < 0 && !socketFull)
        return -1;
    return static_cast<ssize_t>(done);
}

// The kernel's socket diagnostics, asked how much of an answer a UNIX-domain
// reader has not read yet.
int diagSock = -1;

// The attribute attr of the kernel's description of the UNIX socket with
// inode ino, copied to out; false when there is none.
bool unixDiag(uint32_t ino, uint32_t show, unsigned short attr, void *out, size_t outLen) {
    if (diagSock < 0) {
        int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (sock < 0)
            return false;
        diagSock = keepAboveClients(sock);
    }
    struct {
        nlmsghdr head;
        unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0U;
    ask.req.udiag_ino = ino;
    ask.req.udiag_show = show;
    ask.req.udiag_cookie[0] = ask.req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diagSock, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = recv(diagSock, answer, sizeof answer, 0);
    auto *head = reinterpret_cast<nlmsghdr *>(answer);
    if (n < 0 || !NLMSG_OK(head, static_cast<unsigned>(n)) ||
        head->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return false;
    auto *msg = static_cast<unix_diag_msg *>(NLMSG_DATA(head));
    int len = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (auto *a = reinterpret_cast<rtattr *>(msg + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == attr && RTA_PAYLOAD(a) >= outLen) {
            memcpy(out, RTA_DATA(a), outLen);
            return true;
        }
    }
    return false;
}

// The bytes sent to fd that its reader has not taken yet: on a UNIX-domain
// socket what waits in the peer's receive queue (exact to the byte, however
// little the peer reads at a time), on TCP what the peer has not
// acknowledged.
long untaken(int fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
        struct stat st {};
        uint32_t peer = 0;
        unix_diag_rqlen queues{};
        if (fstat(fd, &st) == 0 &&
            unixDiag(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer,
                     sizeof peer) &&
            unixDiag(peer, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queues, sizeof queues))
            return queues.udiag_rqueue;
    }
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

size_t parkedBytes(const ParkedAnswer &p) {
    return p.head.size() - p.headAt + static_cast<size_t>(p.spillWrite - p.spillRead);
}

// An unnamed file in the private folder: nobody else can open it, and it is
// gone once closed.
int openParkFile() {
    if (!parkFolder[0]) {
        char folder[] = "/tmp/veskd.XXXXXX";
        if (!mkdtemp(folder))
            return -1;
        snprintf(parkFolder, sizeof parkFolder, "%s", folder);
    }
    int fd = open(parkFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string path = std::string(parkFolder) + "/aXXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(path.c_str());
    }
    return fd < 0 ? -1 : keepAboveClients(fd);
}

void closeParkFile(ParkedAnswer &p) {
    if (p.spillFd >= 0)
        close(p.spillFd);
    p.spillFd = -1;
    p.spillRead = p.spillWrite = 0;
}

bool park(ParkedAnswer &p, const char *bytes, size_t n) {
    if (p.spillFd < 0 && p.head.size() - p.headAt + n <= PARK_MEMORY_BOUND) {
        if (p.headAt == p.head.size()) {
            p.head.clear();
            p.headAt = 0;
        } else if (p.headAt >= REFILL_BYTES) {
            p.head.erase(0, p.headAt);
            p.headAt = 0;
        }
        p.head.append(bytes, n);
        return true;
    }
    if (p.spillFd < 0 && (p.spillFd = openParkFile()) < 0)
        return false;
    while (n > 0) {
        ssize_t w = pwrite(p.spillFd, bytes, n, p.spillWrite);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p.spillWrite += w;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Moves the next part of the file to memory once memory is sent.
bool refill(ParkedAnswer &p) {
    size_t want = static_cast<size_t>(p.spillWrite - p.spillRead);
    if (want > REFILL_BYTES)
        want = REFILL_BYTES;
    p.head.resize(want);
    ssize_t got;
    do
        got = pread(p.spillFd, p.head.data(), want, p.spillRead);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    p.head.resize(static_cast<size_t>(got));
    p.headAt = 0;
    p.spillRead += got;
    if (p.spillRead == p.spillWrite)
        closeParkFile(p);
    return true;
}

// Sends what the socket takes of the parked bytes. -1 on a failed write or
// a file that cannot be read back.
int pushParked(int fd) {
    ParkedAnswer &p = clients[fd].parked;
    while (!p.empty()) {
        if (p.headAt == p.head.size() && !refill(p))
            return -1;
        ssize_t sent = sendWhatFits(fd, p.head.data() + p.headAt, p.head.size() - p.headAt);
        if (sent < 0)
            return -1;
        p.headAt += static_cast<size_t>(sent);
        if (p.headAt < p.head.size())
            return 0;
    }
    // A large answer's memory is not kept for the next one, nor its clock:
    // the next answer parked is timed from when the loop first sees it.
    std::string().swap(p.head);
    p.headAt = 0;
    clients[fd].idleSince = 0;
    clients[fd].unread = 0;
    return 0;
}

} // namespace

void releaseEntry(int fd) {
    ClientEntry &c = clientTable[fd];
    free(c.dbName);
    free(c.hostName);
    free(c.userName);
    memset(&c, 0, sizeof c);
    c.peerUid = -1;
}

void discardParked(int fd) {
    ParkedAnswer &p = clients[fd].parked;
    closeParkFile(p);
    p = ParkedAnswer{};
}

void resetClient(int fd) {
    discardParked(fd);
    clients[fd] = Client{};
}

bool packetWhole(const std::string &bytes) {
    if (bytes.size() < 4)
        return false;
    int32_t n = decodeInt32(reinterpret_cast<const unsigned char *>(bytes.data()));
    return n > 0 && n <= MAX_PACKET_LEN && bytes.size() == 4 + static_cast<size_t>(n);
}

int gatherPacket(int fd, std::string &bytes) {
    for (;;) {
        size_t want = 4;
        if (bytes.size() >= 4) {
            int32_t n = decodeInt32(reinterpret_cast<const unsigned char *>(bytes.data()));
            if (n > MAX_PACKET_LEN) {
                fprintf(stderr, "Packet too large (%d)\n", n);
                return -1;
            }
            if (n <= 0)
                return -1;
            want = 4 + static_cast<size_t>(n);
        }
        size_t have = bytes.size();
        if (have == want)
            return 1;
        bytes.resize(want);
        ssize_t got = recv(fd, bytes.data() + have, want - have, MSG_DONTWAIT);
        int err = errno;
        bytes.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0 && err == EINTR)
            continue;
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK))
            return 0;
        if (got <= 0)
            return -1;
    }
}

int clientSend(int sock, const unsigned char *bytes, size_t n) {
    const char *text = reinterpret_cast<const char *>(bytes);
    if (sock < 0 || sock >= CLIENT_TABLE_SIZE) {
        // Refused before it had a place: what its fresh socket takes.
        ssize_t sent = sendWhatFits(sock, text, n);
        return sent == static_cast<ssize_t>(n) ? 0 : -1;
    }
    Client &c = clients[sock];
    if (!c.broken && pushParked(sock) == 0) {
        ssize_t sent = c.parked.empty() ? sendWhatFits(sock, text, n) : 0;
        if (sent == static_cast<ssize_t>(n))
            return 0;
        if (sent >= 0 && park(c.parked, text + sent, n - static_cast<size_t>(sent)))
            return 0;
    }
    c.broken = true;
    errno = EPIPE;
    return -1;
}

int serveParked(int fd, double now, bool writable) {
    Client &c = clients[fd];
    if (c.idleSince == 0 || (!writable && untaken(fd) < c.unread))
        c.idleSince = now;
    if (writable) {
        size_t before = parkedBytes(c.parked);
        if (pushParked(fd) < 0)
            return -1;
        if (parkedBytes(c.parked) < before)
            c.idleSince = now;
    }
    c.unread = untaken(fd);
    return 0;
}

void removeParkFolder() {
    if (parkFolder[0])
        rmdir(parkFolder);
}

int keepAboveClients(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, ENGINE_FD_BASE);
    if (high < 0)
        return fd;
    close(fd);
    return high;
}
