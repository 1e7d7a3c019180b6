// The omra record stream through the opening-record reader and then the
// record reader, as the listener and a per-client process read it.
#include "gateway_harness.h"
#include "sqlcursor.h"
#include "sqlsrv.h"
#include "tevtcp.h"

#include <cstdint>
#include <memory>

namespace {

constexpr int MAX_RECORDS = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    listenerReads();
    Peer peer(std::string_view(reinterpret_cast<const char *>(data), size));
    auto cursor = std::make_unique<SqlCursor>();
    cursor->IOD = peer.near();
    char host[LOGIN_TEXT_SIZE], login[LOGIN_TEXT_SIZE], app[LOGIN_TEXT_SIZE];
    rec_conceal = 1;
    int r = get_om_user_app_name(cursor->IOD, host, login, app, cursor.get());
    rec_conceal = 0;
    if (r == 0) {
        char user[LOGIN_TEXT_SIZE], password[LOGIN_TEXT_SIZE];
        split_login(login, user, password, LOGIN_TEXT_SIZE);
        for (int i = 0; i < MAX_RECORDS; ++i)
            if (get_record(cursor.get()) < 0)
                break;
    }
    // The read-ahead of this socket number must not reach the next input.
    clear_read_ahead(cursor->IOD);
    peer.finish();
    return 0;
}
