// Request packets through the server's serve step. The first byte of an
// input chooses the client (a local user, the local administrator, or a
// remote user); the rest is what the client sends after its handshake, as
// it travels: 4-byte little-endian lengths and their texts.
#include "engine_harness.h"
#include "fuzz_support.h"
#include "packet_io.h"

#include <cstdint>
#include <string>

namespace {

// The administrator's Shutdown ends the process, which is what it must do
// and no fault; such an input is served as an ordinary local user.
bool asksShutdown(std::string_view stream) {
    while (stream.size() >= 4) {
        int32_t n = getInt32LE(reinterpret_cast<const unsigned char *>(stream.data()));
        stream.remove_prefix(4);
        if (n <= 0 || n > MAX_PACKET_LEN)
            return false;
        std::string text(stream.substr(0, static_cast<size_t>(n)));
        if (requestCode(text.c_str()) == CMD_SHUTDOWN)
            return true;
        if (static_cast<size_t>(n) >= stream.size())
            return false;
        stream.remove_prefix(static_cast<size_t>(n));
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    if (size == 0)
        return 0;
    std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (tooManyFromEntries(stream))
        return 0;
    ClientKind kind = data[0] % 3 == 0   ? ClientKind::Local
                      : data[0] % 3 == 1 ? ClientKind::LocalRoot
                                         : ClientKind::Remote;
    if (kind == ClientKind::LocalRoot && asksShutdown(stream))
        kind = ClientKind::Local;
    engineReset();
    Peer peer(stream);
    serveConnection(peer.near(), kind);
    // The server closed its end when the stream ended.
    peer.released();
    peer.finish();
    engineReset();
    return 0;
}
