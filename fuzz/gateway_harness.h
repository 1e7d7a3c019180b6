// The gateway's readers as its listener uses them for a login, and the
// per-client session behind it: each target links the gateway's own units,
// the routing layer and the stand-in engine adapter of the gateway's tests,
// with the password check below in place of the real one.
#pragma once

#include "chanio.h"
#include "charmap.h"
#include "fuzz_support.h"
#include "nodename.h"
#include "password.h"
#include "replies.h"
#include "strfile.h"
#include "tup.h"

#include <cstdio>
#include <cstdlib>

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

// Once per process: the message texts and descriptor names that the replies
// of a session carry, from the source tree's string file, and translation
// tables that keep every byte (no mapping file is loaded).
inline void sessionTexts() {
    static bool loaded = [] {
        for (int b = 0; b < 256; b++)
            map_to_client[b] = map_to_db[b] = static_cast<unsigned char>(b);
        if (copy_installdir(TANDEL_DIR) != 0 || load_strfile("tandel.str") != 0) {
            fprintf(stderr, "vesk fuzz: no string file in %s\n", TANDEL_DIR);
            abort();
        }
        load_descr_names();
        return true;
    }();
    (void)loaded;
}

// No input logs in as a Unix user, and a refusal costs the fuzzer no second
// of waiting and the machine no log line: each target's session starts as
// one whose client has logged in.
int check_password(const char *, const char *) {
    return 0;
}
void refuse_login(const char *, const char *, int, int64_t) {}
