// The omra record stream as the listener and a per-client process read it:
// the opening record, then the request loop of a logged-in session ("U",
// "C", "H", "W" records answered from the stand-in adapter).
#include "gateway_harness.h"
#include "omra.h"
#include "sqlcursor.h"
#include "sqlsrv.h"
#include "tevtcp.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// The length of the input's records that the loop may take: up to the first
// one that would end the process by design (a cursor number outside 1 to 5,
// an unknown request type), which a fuzzer would count as a crash.
size_t sessionPrefix(const uint8_t *data, size_t size) {
    size_t at = 0;
    TevRecord r;
    while (size - at >= REC_HEAD_SIZE) {
        memcpy(r.head, data + at, REC_HEAD_SIZE);
        long cu = rec_slot(&r, REC_CU);
        char type = r.head[REC_TYPE];
        if (cu < 1 || cu > MAX_CURSORS || !strchr("UCHW", type) || type == '\0')
            return at;
        long tlen = rec_slot(&r, REC_TXTLEN), len = rec_slot(&r, REC_LEN);
        if (tlen < 0 || tlen > REC_TEXT_MAX || len < 0 || len > REC_BODY_MAX ||
            size_t(tlen) + size_t(len) > size - at - REC_HEAD_SIZE)
            return size; // the loop ends on this record
        at += REC_HEAD_SIZE + size_t(tlen) + size_t(len);
    }
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    listenerReads();
    sessionTexts();
    auto cursor = std::make_unique<SqlCursor>();
    // The opening record is the listener's; the session takes what follows.
    size_t opening = REC_HEAD_SIZE;
    if (size >= REC_HEAD_SIZE) {
        memcpy(cursor->recbuf.head, data, REC_HEAD_SIZE);
        long tlen = rec_slot(&cursor->recbuf, REC_TXTLEN);
        long len = rec_slot(&cursor->recbuf, REC_LEN);
        opening += size_t(tlen > 0 ? tlen : 0) + size_t(len > 0 ? len : 0);
    }
    size_t session = opening < size ? sessionPrefix(data + opening, size - opening) : 0;
    size_t used = opening < size ? opening + session : size;
    Peer peer(std::string_view(reinterpret_cast<const char *>(data), used));
    cursor->IOD = peer.near();
    char host[LOGIN_TEXT_SIZE], login[LOGIN_TEXT_SIZE], app[LOGIN_TEXT_SIZE];
    rec_conceal = 1;
    int r = get_om_user_app_name(cursor->IOD, host, login, app, cursor.get());
    rec_conceal = 0;
    if (r == 0) {
        char user[LOGIN_TEXT_SIZE], password[LOGIN_TEXT_SIZE];
        split_login(login, user, password, LOGIN_TEXT_SIZE);
        omra_logged_in = true;
        // The loop ends by closing the socket, as the process does.
        omra_loop(cursor->IOD);
        peer.released();
    } else {
        // The read-ahead of this socket number must not reach the next input.
        clear_read_ahead(cursor->IOD);
    }
    peer.finish();
    return 0;
}
