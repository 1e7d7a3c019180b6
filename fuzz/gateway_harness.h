// The gateway's readers as its listener uses them for a login.
#pragma once

#include "chanio.h"
#include "fuzz_support.h"
#include "tup.h"

// A transport error ends the read, not the process; the whole input is
// there at once, so no read needs a deadline. The count of bytes read starts
// anew with each input: one that grew over millions of inputs would end in a
// fault that no single input reproduces.
inline void listenerReads() {
    ignoreSigpipe();
    io_errors_fatal = 0;
    read_deadline = 0;
    tup_total_read = 0;
}
