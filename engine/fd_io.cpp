// The whole-read and whole-write loops shared by the engine's framing and
// its stop messages, and open to the other programs of the suite.
#include "fd_io.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

int writeAll(int fd, const void *buf, size_t n, WaitForRoom wait, size_t *done) {
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    int rc = 0;
    while (sent < n) {
        ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL | (wait ? MSG_DONTWAIT : 0));
        // The refused send moved no bytes, so write covers the same range; a pipe or file takes
        // this detour on every pass.
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, p + sent, n - sent);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait(fd, sent))
                continue;
            // w is still -1, so the test below ends the loop and the caller sees this errno
            // instead of EAGAIN.
            errno = ETIMEDOUT;
        }
        if (w <= 0) {
            // A zero return sets no errno, so one is supplied for the -1 result.
            if (w == 0)
                errno = EIO;
            rc = -1;
            break;
        }
        sent += static_cast<size_t>(w);
    }
    if (done)
        *done = sent;
    return rc;
}

int readAll(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // End of stream gives 0 and leaves errno untouched, so errno explains only a negative
        // read; bytes already received stay in buf.
        if (r <= 0)
            return -1;
        got += static_cast<size_t>(r);
    }
    return 0;
}
