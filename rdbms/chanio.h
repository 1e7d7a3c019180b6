// Socket reads and writes shared by the two client protocols: one switch that
// decides whether a transport error ends the process, a read deadline, a send
// that never raises SIGPIPE, and the one write-all and read-all loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// 1 in a per-client process: a broken client connection ends the process.
// The listener clears it, so one client's errors only drop that connection.
extern int io_errors_fatal;

// Monotonic time in milliseconds by which a read must have data; 0 for none.
// The listener sets it while it reads a login, so a silent client is dropped.
extern int64_t read_deadline;

int64_t deadline_after(int ms);

// Waits until fd is readable or read_deadline has passed: 1 readable (also at
// once when there is no deadline), 0 deadline passed, -1 poll failed (errno).
int wait_readable(int fd);

// send() without SIGPIPE; falls back to write() for descriptors that are no
// sockets. Returns what the call returned, errno as it left it.
ssize_t send_nosig(int fd, const void *data, size_t n);

// What write_all says of its work: the level-3 trace line of each write
// (its result and errno), and the fatal report of a failed one (errno).
struct WriteReport {
    const char *trace;
    const char *fatal_title;
    const char *fatal_format;
    // A write that takes nothing fails as an error does; otherwise it only
    // ends the write with -1.
    bool zero_is_error;
};

// Writes all n bytes, retrying EINTR and EAGAIN: n, or -1 when a write
// failed. A failure ends the process with report's fatal text while
// io_errors_fatal is set.
int write_all(int fd, const void *data, int n, const WriteReport &report);

// What read_all says of its work: level 3 before each read (bytes missing)
// and after it (bytes arrived), level 1 at its end by time-out, end of input
// or error (bytes missing, errno). Every byte read also raises *counter.
struct ReadReport {
    const char *trying;
    const char *progress;
    const char *timeout;
    const char *eof;
    const char *error;
    int64_t *counter;
};

// Reads exactly n bytes (n > 0), each read waiting no longer than
// read_deadline and retrying EINTR and EAGAIN: n, or -1 at end of input, on
// a read error or when the deadline passes.
int read_all(int fd, void *buf, int n, const ReadReport &report);
