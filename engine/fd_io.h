// Whole reads and whole writes on a descriptor: the one loop the engine
// uses for each, retrying interrupted calls and short transfers. It is free
// of any engine state, so any program of the suite can link it (library
// vesk_fdio). Both are async-signal-safe.
#pragma once

#include <cstddef>

// Called when a write that must not block finds no room: true to retry,
// false to give up. done is what this writeAll has written so far.
using WaitForRoom = bool (*)(int fd, size_t done);

// Writes all n bytes of buf. A socket is written without SIGPIPE (a broken
// pipe is an error like any other), another descriptor with write(2). With
// wait, no write blocks: each time there is no room, wait decides. 0 when
// everything went, else -1 with errno set; *done (when given) holds the
// bytes written either way.
int writeAll(int fd, const void *buf, size_t n, WaitForRoom wait = nullptr, size_t *done = nullptr);

// Reads exactly n bytes into buf. 0 when they all came, -1 when the stream
// ended first or a read failed.
int readAll(int fd, void *buf, size_t n);
