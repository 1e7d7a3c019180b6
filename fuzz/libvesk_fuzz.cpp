// Engine replies through the client library's query, store, fetch, seek and
// list calls. The target plays the engine on its socket path (so it runs in
// the test sandbox, with a private /dev): it greets and accepts the login,
// then answers every request with the next bytes of the input, which are
// packets as they travel (4-byte little-endian lengths and their texts).
#include "fuzz_support.h"
#include "libvesk.h"
#include "packet_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string packet(const char *text) {
    std::string p(4, '\0');
    putInt32LE(reinterpret_cast<unsigned char *>(p.data()), static_cast<int32_t>(strlen(text)));
    return p + text;
}

int listenOnEnginePath() {
    static int listener = [] {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ENGINE_SOCKET_PATH);
        unlink(ENGINE_SOCKET_PATH);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(s, 4) != 0) {
            perror(
                "libvesk fuzz: cannot serve the engine socket path (run it in the test sandbox)");
            abort();
        }
        return s;
    }();
    return listener;
}

// Reads everything a result offers, through the calls and the structs.
size_t consume(veskResult *result) {
    if (!result)
        return 0;
    size_t bytes = 0;
    while (veskField *f = veskFetchField(result))
        bytes += strlen(f->name) + strlen(f->table);
    veskFieldSeek(result, 1);
    veskFetchField(result);
    for (veskRow *row = result->rows; row; row = row->next)
        for (int i = 0; i < row->width; ++i)
            if (row->values[i])
                bytes += strlen(row->values[i]);
    while (veskFetchRow(result))
        ++bytes;
    veskDataSeek(result, 1);
    veskFetchRow(result);
    veskDataSeek(result, result->numRows + 2);
    veskFetchRow(result);
    veskFreeResult(result);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ignoreSigpipe();
    std::string stream = packet("0:4:1.0.5\n") + packet("-100:\n");
    stream.append(reinterpret_cast<const char *>(data), size);
    Peer engine(listenOnEnginePath(), stream);
    int sock = veskConnect(nullptr);
    if (sock >= 0) {
        if (veskQuery(sock, "select * from parts") == 0)
            consume(veskStoreResult());
        consume(veskListDBs(sock));
        consume(veskListTables(sock));
        consume(veskListFields(sock, "parts"));
        if (veskQuery(sock, "insert into parts (id) values (9)") == 0)
            consume(veskStoreResult());
        // An unclaimed result is dropped by the next query.
        veskQuery(sock, "select name from parts");
        if (veskQuery(sock, "select id from parts") == 0)
            consume(veskStoreResult());
        veskClose(sock);
    }
    engine.finish();
    return 0;
}
