// The gateway's socket loops: the read deadline, the send that never raises
// SIGPIPE, the one write-all, and the read-ahead of every client connection
// through which both protocols take their exact lengths.
#include "chanio.h"

#include "errstdou.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int io_errors_fatal = 1;
// A point in time on the clock of now_ms, in milliseconds, as deadline_after returns it; 0 means
// no deadline. It applies to reads on every descriptor.
int64_t read_deadline = 0;

// The monotonic clock keeps deadlines steady when the system time is changed. 5 s and 250000000 ns
// give 5250.
static int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t deadline_after(int ms) {
    return now_ms() + ms;
}

// Returns 1 when a read may go ahead, 0 when the deadline has passed and -1 when poll fails.
// Without a deadline it does not poll, so the read that follows does the waiting.
int wait_readable(int fd) {
    if (read_deadline == 0)
        return 1;
    for (;;) {
        // Worked out again on each pass, so that signals interrupting poll cannot stretch the
        // wait.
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
    // Pipes and files are not sockets and refuse send, so they get a plain write.
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, data, n);
    return r;
}

int write_all(int fd, const void *data, int n, const WriteReport &report) {
    const char *p = static_cast<const char *>(data);
    int done = 0;
    while (done < n) {
        // Cleared so that the trace of a successful send doesn't show an old error.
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
        // A send may take part of the data: with 10 bytes to go and 4 taken, the next pass starts
        // at offset 4.
        done += int(r);
    }
    return n;
}

// Indexed by descriptor; grows to the highest one read. It lives as long as
// the process, buffers and all, as the readers' sockets do.
static std::vector<ReadAhead> &read_aheads = *new std::vector<ReadAhead>;

// The pointer is valid until a call for a higher descriptor resizes the table and may move its
// entries. The buffers themselves stay where they are.
ReadAhead *read_ahead_of(int fd, const char *title) {
    assert(fd >= 0);
    if (size_t(fd) >= read_aheads.size())
        read_aheads.resize(size_t(fd) + 1, ReadAhead{nullptr, 0, 0});
    ReadAhead *ra = &read_aheads[size_t(fd)];
    if (ra->buf == nullptr) {
        ra->buf = static_cast<char *>(malloc(READ_AHEAD_SIZE));
        if (ra->buf == nullptr)
            execerror(title, "Memory overflow");
        ra->pos = ra->left = 0;
    }
    return ra;
}

// Discards unread bytes but keeps the buffer for the next use of the descriptor number.
void clear_read_ahead(int fd) {
    if (fd >= 0 && size_t(fd) < read_aheads.size())
        read_aheads[size_t(fd)].pos = read_aheads[size_t(fd)].left = 0;
}

// May give less than asked: with 3 bytes left and n of 8 it returns 3 and the caller has to fill
// again.
int take_read_ahead(ReadAhead *ra, void *out, int n) {
    int k = ra->left < n ? ra->left : n;
    if (k <= 0)
        return 0;
    memcpy(out, ra->buf + ra->pos, size_t(k));
    ra->pos += k;
    ra->left -= k;
    if (ra->left == 0)
        ra->pos = 0;
    return k;
}

// Call it with an empty buffer, since the read overwrites it from the start. Returns the byte
// count, 0 at the end of the stream, -1 on an error with errno set, or -2 when the deadline has
// passed.
int fill_read_ahead(int fd, ReadAhead *ra) {
    assert(ra->left == 0);
    int w = wait_readable(fd);
    if (w == 0)
        return -2;
    if (w < 0)
        return -1;
    errno = 0;
    ssize_t r = read(fd, ra->buf, READ_AHEAD_SIZE);
    if (r > 0) {
        ra->pos = 0;
        ra->left = int(r);
    }
    return r < 0 ? -1 : int(r);
}

static bool deadline_passed() {
    return read_deadline != 0 && now_ms() >= read_deadline;
}

int read_all(int fd, void *buf, int n, const ReadReport &report) {
    assert(n > 0);
    char *p = static_cast<char *>(buf);
    ReadAhead *ra = read_ahead_of(fd, report.title);
    int got = 0;
    // Here buffered bytes are taken silently before the loop. With buffered_is_read set they go
    // through the loop instead, where they are traced and held to the deadline like a fresh read.
    if (!report.buffered_is_read) {
        got = take_read_ahead(ra, p, n);
        if (report.counter != nullptr)
            *report.counter += got;
    }
    while (got < n) {
        if (report.trying != nullptr)
            trace_log(3, report.trying, n - got);
        // Noted before the call, because a successful fill changes left. Buffered bytes need no
        // poll, so their deadline is checked separately.
        bool filled = ra->left == 0;
        int r = filled ? fill_read_ahead(fd, ra) : deadline_passed() ? -2 : ra->left;
        if (r == -2) {
            trace_log(1, report.timeout, fd);
            return -1;
        }
        // The count is capped at what the caller still wants: a fill of 500 bytes for a request of
        // 10 is traced as 10.
        if (filled && report.each_fill != nullptr)
            trace_log(3, report.each_fill, fd, r < 0 ? -1 : r > n - got ? n - got : r, errno);
        if (r == 0) {
            if (report.eof != nullptr)
                trace_log(1, "%s", report.eof);
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (report.error != nullptr)
                trace_log(1, report.error, n - got, errno);
            if (report.fatal != nullptr && io_errors_fatal)
                execerror(report.title, report.fatal, errno);
            return -1;
        }
        int k = take_read_ahead(ra, p + got, n - got);
        got += k;
        if (report.counter != nullptr)
            *report.counter += k;
        if (report.progress != nullptr)
            trace_log(3, report.progress, got);
    }
    return n;
}
