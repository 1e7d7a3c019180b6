// The engine of the fuzz targets: veskd's own units, driven through the
// entry points of the server and its client table.
#include "engine_harness.h"

#include "acl.h"
#include "client.h"
#include "debug.h"
#include "engine_env.h"
#include "fuzz_support.h"
#include "packet_io.h"
#include "server.h"
#include "vesk_proc.h"
#include "veskdb_cache.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>

namespace {

// Run in order, as a table must exist before its inserts. What stays gives a join on id both
// outcomes: ids 1 and 3 are in both tables, id 2 only in parts.
const char *const exampleStatements[] = {
    "create table parts (id int primary key, name char(12) not null, price real)",
    "insert into parts (id, name, price) values (1, 'bolt', 0.25)",
    "insert into parts (id, name, price) values (2, 'nut', 0.1)",
    "insert into parts (id, name, price) values (3, 'washer', 0.05)",
    "create table stock (id int, label char(8), count int not null)",
    "insert into stock (id, label, count) values (1, 'bin a', 100)",
    "insert into stock (id, label, count) values (3, 'bin c', 7)",
    "insert into stock (id, label, count) values (4, 'spare', 0)",
    // A hole in the row file, remembered in the stack file.
    "delete from stock where id = 4",
};

// Empty until engineStart has run, which is how a second call knows to return. homeDir points into
// this string, so it must not change afterwards.
std::string home;
std::string templateDir;

} // namespace

const std::string &engineHome() {
    return home;
}
std::string engineDbDir() {
    return home + "/veskdb/" + FUZZ_DB;
}

// Sets database and access before each statement, because engineReset clears currentDB and an
// earlier input may have left other rights.
void runStatement(const char *sql, int sock) {
    setCurrentDB(FUZZ_DB);
    setAccess(ACCESS_READ | ACCESS_WRITE);
    veskParseQuery(sql, sock);
}

void engineStart() {
    if (!home.empty())
        return;
    ignoreSigpipe();
    home = scratchDir() + "/home";
    templateDir = scratchDir() + "/template";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/veskdb").c_str(), 0700);
    mkdir(engineDbDir().c_str(), 0700);
    homeDir = home.c_str();
    // 0 is root's uid, so entries start at -1 rather than pass for root.
    for (ClientEntry &c : clientTable)
        c.peerUid = -1;
    // VANDREL_DEBUG shows what the engine does with a reproducer.
    initDebug();
    initPacketBuf();
    initTableCache();
    {
        // One peer takes the replies to all the statements; leaving the block closes its near end
        // and waits until the far end is closed.
        Peer peer;
        for (const char *sql : exampleStatements)
            runStatement(sql, peer.near());
    }
    // The copy reads files only, so the cache is flushed first.
    flushTableCache();
    copyTree(engineDbDir(), templateDir);
}

void engineReset() {
    veskClean();
    flushTableCache();
    freeAcl();
    removeTree(home + "/veskdb");
    removeTree(home + "/vesk.acl");
    // removeTree took the parent too, and copyTree creates just the last directory of its target
    // path.
    mkdir((home + "/veskdb").c_str(), 0700);
    copyTree(templateDir, engineDbDir());
    currentDB = nullptr;
}

bool tooManyFromEntries(std::string_view text) {
    constexpr int maxEntries = 3;
    std::string lower(text);
    for (char &ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // With "from a, b, c where" two commas give 3, which passes; a fourth name gives 4 and returns
    // true. A missing keyword yields npos, so the minimum falls back to the text's end.
    for (size_t at = lower.find("from"); at != std::string::npos; at = lower.find("from", at + 4)) {
        size_t end = std::min({lower.find("where", at), lower.find("order", at), lower.size()});
        if (1 + std::count(lower.begin() + static_cast<long>(at),
                           lower.begin() + static_cast<long>(end), ',') >
            maxEntries)
            return true;
    }
    return false;
}

int requestCode(const char *text) {
    return parseDecimal(text);
}

void releaseClient(int fd) {
    releaseEntry(fd);
}

void serveConnection(int fd, ClientKind kind) {
    ClientEntry &c = clientTable[fd];
    releaseEntry(fd);
    ++clientCount;
    if (kind == ClientKind::Remote) {
        c.peerAddr.sin_family = AF_INET;
        c.peerAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.localAddr = c.peerAddr;
        c.hostName = strdup("localhost");
        c.userName = strdup("fuzz");
    } else {
        c.isUnix = 1;
        c.peerUid = kind == ClientKind::LocalRoot ? 0 : 1000;
        c.userName = strdup(kind == ClientKind::LocalRoot ? "root" : "fuzz");
    }
    admitClient(fd);
    // As the loop's select would: serve the client when it has sent something
    // (a packet may come in pieces; the peer ends its stream when done).
    while (clients[fd].state == CLIENT_SERVED) {
        // No timeout: the wait ends with data or the end of the stream, so a peer that never ends
        // its input would hold the loop here.
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, -1);
        serveClient(fd, 0);
    }
}
