/*
 * Turns a time span into a point on the monotonic clock and polls a descriptor for whatever time
 * is left until then, so that changes to the wall clock do not affect the wait.
 */
#include "chanio.h"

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
        // A signal only restarts the loop, which computes the remaining time afresh, so
        // interruptions do not extend the deadline.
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
