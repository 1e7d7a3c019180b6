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

// Bytes a connection has sent beyond what its reader has taken so far: one
// read takes whatever has arrived, and exact lengths are then served from
// here. An entry belongs to the connection now on its descriptor; whoever
// closes a connection empties its entry (clear_read_ahead).
struct ReadAhead {
    char *buf; // READ_AHEAD_SIZE bytes, plain allocator, on first use
    int pos;   // first byte not yet taken
    int left;  // bytes not yet taken
};
constexpr int READ_AHEAD_SIZE = 4096;

// The entry of fd (fd >= 0), its buffer allocated on first use; an
// allocation failure is fatal, with the caller's title and "Memory overflow".
ReadAhead *read_ahead_of(int fd, const char *title);
// Drops what is buffered for a descriptor whose connection has been closed.
void clear_read_ahead(int fd);
// Moves up to n buffered bytes to out: the count moved.
int take_read_ahead(ReadAhead *ra, void *out, int n);
// One read of whatever has arrived (at most READ_AHEAD_SIZE bytes) into the
// empty entry ra of fd, waiting no longer than read_deadline: the bytes read,
// 0 at end of input, -1 when the read or the wait failed (errno; EINTR and
// EAGAIN are the caller's to retry), -2 when the deadline passed.
int fill_read_ahead(int fd, ReadAhead *ra);

// What read_all says of its work, and what it counts as one read. A format
// left null says nothing.
// Where buffered_is_read is set, a read is a logical one: what the
// connection's read-ahead gives at once, refilled by one read(2) only when it
// is empty. Bytes that have all arrived thus read as one read per exact
// length, as they did when every length was asked of the socket itself, and
// once the deadline has passed they are refused as a read(2) would be.
// Otherwise buffered bytes are taken first and only each read(2) is a read.
struct ReadReport {
    const char *title;     // of a fatal report: no memory for the read-ahead, a read error
    const char *trying;    // level 3 before each read: bytes missing
    const char *progress;  // level 3 after each read: bytes arrived so far
    const char *each_fill; // level 3 after each read(2): fd, bytes it gave this read, errno
    const char *timeout;   // level 1 when the deadline passed; it may show fd
    const char *eof;       // level 1 at end of input
    const char *error;     // level 1 on a read error: bytes missing, errno
    const char *fatal;     // while io_errors_fatal is set, a read error ends the process: errno
    int64_t *counter;      // raised by every byte read; may be null
    bool buffered_is_read;
};

// Reads exactly n bytes (n > 0) through fd's read-ahead, each read waiting no
// longer than read_deadline and retrying EINTR and EAGAIN: n, or -1 at end of
// input, on a read error or when the deadline passes.
int read_all(int fd, void *buf, int n, const ReadReport &report);
