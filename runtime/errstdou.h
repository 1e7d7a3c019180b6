// Operator output of the gateway and the runtime units: non-fatal reports,
// fatal errors, and the debug log with its level.
#pragma once

#include <cstdint>
#include <cstdio>

extern int16_t debug_level; // 0: tracing off; each -d/-s adds 1
extern FILE *debug_log;     // open only when debug_level > 0
extern int abort_on_error;  // -y: fatal errors abort() instead of exit(1)

// Title, a blank, the text and "\r\n" on standard error; when tracing is on
// and the log is open, also title and blank, then text and "\n" in the log.
// Allocates nothing, so the allocator may call it when memory is gone.
void report_message(const char *title, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// report_message's output, then exit(1), or abort() under -y.
[[noreturn]] void execerror(const char *title, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The tracked allocator's own fatal end; as execerror.
[[noreturn]] void memory_execerror(const char *title, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// One trace line into the debug log when debug_level >= level and the log is
// open; flushed at once so that processes sharing the log do not interleave.
void trace_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Creates (truncates) the debug log at path, readable by its owner only and
// never through a symbolic link. Returns the stream, or null with errno set.
FILE *open_debug_log(const char *path);
