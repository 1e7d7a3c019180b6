// The corvane element stream through the login reader and then the
// command-element reader, as a per-client process reads it: the login
// message first, then request messages (a header and its elements) until
// the stream ends.
#include "corvane.h"
#include "gateway_harness.h"
#include "sqlsrv.h"
#include "tup.h"

#include <cstdint>

namespace {

constexpr int MAX_ELEMENTS = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    listenerReads();
    Peer peer(std::string_view(reinterpret_cast<const char *>(data), size));
    channel = peer.near();
    char host[LOGIN_TEXT_SIZE], login[LOGIN_TEXT_SIZE], app[LOGIN_TEXT_SIZE];
    char symbol[LOGIN_TEXT_SIZE];
    int nstyle = 0, dstyle = 0, cpos = 0;
    tup_conceal = 1;
    int r = get_user_app_name(channel, host, login, app, &nstyle, &dstyle, &cpos, symbol);
    tup_conceal = 0;
    if (r == 0) {
        char user[LOGIN_TEXT_SIZE], password[LOGIN_TEXT_SIZE];
        split_login(login, user, password, LOGIN_TEXT_SIZE);
        char element[CMD_ELEM_SIZE];
        int left = MAX_ELEMENTS;
        TupMsgHeader hdr;
        while (left > 0 && read_msg_header(channel, &hdr) >= 0) {
            // The "go" rule of the command loop, and without it on every
            // other message.
            int goRule = left % 2;
            int i = 0;
            for (; i < hdr.count && left > 0; ++i, --left)
                if (read_command_element(channel, element, goRule) < 0)
                    break;
            if (i < hdr.count)
                break;
            --left;
        }
    }
    channel = -1;
    peer.finish();
    return 0;
}
