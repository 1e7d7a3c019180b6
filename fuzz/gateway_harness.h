// The gateway's readers as its listener uses them for a login.
#pragma once

#include "chanio.h"
#include "fuzz_support.h"

// A transport error ends the read, not the process; the whole input is
// there at once, so no read needs a deadline.
inline void listenerReads() {
    ignoreSigpipe();
    io_errors_fatal = 0;
    read_deadline = 0;
}
