// The gateway's socket loops: the read deadline, the send that never raises
// SIGPIPE, and the one write-all and read-all that both protocols use.
#include "chanio.h"

#include "errstdou.h"

#include <cassert>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int io_errors_fatal = 1;
int64_t read_deadline = 0;

static int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t deadline_after(int ms) {
    return now_ms() + ms;
}

int wait_readable(int fd) {
    if (read_deadline == 0)
        return 1;
    for (;;) {
        int64_t left = read_deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

ssize_t send_nosig(int fd, const void *data, size_t n) {
    ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, data, n);
    return r;
}

int write_all(int fd, const void *data, int n, const WriteReport &report) {
    const char *p = static_cast<const char *>(data);
    int done = 0;
    while (done < n) {
        errno = 0;
        ssize_t r = send_nosig(fd, p + done, size_t(n - done));
        trace_log(3, report.trace, int(r), errno);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0 || (r == 0 && report.zero_is_error)) {
            if (io_errors_fatal)
                execerror(report.fatal_title, report.fatal_format, errno);
            return -1;
        }
        if (r == 0)
            return -1;
        done += int(r);
    }
    return n;
}

int read_all(int fd, void *buf, int n, const ReadReport &report) {
    assert(n > 0);
    char *p = static_cast<char *>(buf);
    int got = 0;
    while (got < n) {
        trace_log(3, report.trying, n - got);
        int w = wait_readable(fd);
        if (w == 0) {
            trace_log(1, "%s", report.timeout);
            return -1;
        }
        errno = 0;
        ssize_t r = w < 0 ? -1 : read(fd, p + got, size_t(n - got));
        if (r == 0) {
            trace_log(1, "%s", report.eof);
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            trace_log(1, report.error, n - got, errno);
            return -1;
        }
        got += int(r);
        if (report.counter != nullptr)
            *report.counter += r;
        trace_log(3, report.progress, got);
    }
    return n;
}
