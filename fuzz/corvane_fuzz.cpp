// The corvane element stream as a per-client process reads it: the login
// message, then the session behind it, whose request messages run through
// the command loop (statements joined, go marks, batches spooled), the
// dispatcher's rewrites and the replies, against the stand-in adapter.
#include "cmdloop.h"
#include "corvane.h"
#include "dispatch.h"
#include "gateway_harness.h"
#include "replies.h"
#include "sqlsrv.h"
#include "tup.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    listenerReads();
    sessionTexts();
    Peer peer(std::string_view(reinterpret_cast<const char *>(data), size));
    channel = peer.near();
    char host[LOGIN_TEXT_SIZE], login[LOGIN_TEXT_SIZE], app[LOGIN_TEXT_SIZE];
    // What one session's login and commands set does not reach the next.
    CorvaneSession session;
    tup_conceal = 1;
    int r = get_user_app_name(channel, host, login, app, &session.number_style, &session.date_style,
                              &session.curr_pos, session.curr_sym);
    tup_conceal = 0;
    if (r == 0) {
        char user[LOGIN_TEXT_SIZE], password[LOGIN_TEXT_SIZE];
        split_login(login, user, password, LOGIN_TEXT_SIZE);
        command_loop(session);
        char release[] = "release";
        dispatch_command(session, release);
    }
    flush_send_buf(channel);
    clear_read_ahead(channel);
    channel = -1;
    peer.finish();
    return 0;
}
