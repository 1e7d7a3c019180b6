// The access-control file through its load and the access decision, and
// through the reload that gives connected clients their rights anew.
#include "acl.h"
#include "engine_harness.h"
#include "fuzz_support.h"
#include "server.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Askers with a host carry -1 as uid; the two without one have a real uid, 0 and 1000.
struct Asker {
    const char *db;
    const char *host; // null: over the UNIX socket
    const char *user;
    long uid;
};

const Asker askers[] = {
    {"fuzzdb", nullptr, "root", 0},    {"fuzzdb", nullptr, "ann", 1000},
    {"test", "localhost", "bob", -1},  {"test_2", "gw.example.org", "ann", -1},
    {"other", "10.1.2.3", "root", -1}, {"", "", "", -1},
};

// Overwrites the entry without freeing what it held, so the entry must own nothing when this runs.
// The strings are heap copies, since releaseClient later frees what the entry holds.
void fillClient(ClientEntry &c, const Asker &a) {
    memset(&c, 0, sizeof c);
    c.isUnix = a.host == nullptr;
    c.peerUid = a.uid;
    c.hostName = a.host ? strdup(a.host) : nullptr;
    c.userName = strdup(a.user);
    c.dbName = strdup(a.db);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    engineReset();
    writeFile(engineHome() + "/vesk.acl",
              std::string_view(reinterpret_cast<const char *>(data), size));
    constexpr int firstFd = 10;
    int n = 0;
    // The six askers take entries 10 to 15, and n ends as 6 for the loops below.
    for (const Asker &a : askers)
        fillClient(clientTable[firstFd + n++], a);
    loadAcl(0);
    for (int i = 0; i < n; ++i) {
        ClientEntry &c = clientTable[firstFd + i];
        setAccess(checkAccess(c.dbName, &c));
        (void)hasAccess(ACCESS_READ);
        (void)hasAccess(ACCESS_WRITE);
        (void)isLocalRoot(&c);
    }
    // Runs while the entries are still filled, so that there are clients to reload for; they are
    // released afterwards.
    reloadAcl();
    for (int i = 0; i < n; ++i)
        releaseClient(firstFd + i);
    engineReset();
    return 0;
}
