// Socket reads and writes shared by the two client protocols: one switch that
// decides whether a transport error ends the process, a read deadline, and a
// send that never raises SIGPIPE.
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
