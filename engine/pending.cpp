// Weak stand-ins for what the server loop calls and other units provide.
// The linker takes the real definition whenever its unit is built in; until
// then a client gets an error reply and the server stays up.
#include "acl.h"
#include "catalog.h"
#include "debug.h"
#include "server.h"
#include "vesk_proc.h"
#include "veskdb.h"

#include <cstdarg>
#include <cstdio>

#define WEAK __attribute__((weak))

namespace {
const char notAvailable[] = "Command not available";
}

WEAK char errorBuffer[ERROR_BUFFER_SIZE];

WEAK void setErrorText(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(errorBuffer, sizeof errorBuffer, format, ap);
    va_end(ap);
    if (debugLevels) debugPrint(DEBUG_ERROR, "%s\n", errorBuffer);
}

WEAK void veskParseQuery(const char *, int sock) { sendError(sock, notAvailable); }
WEAK void setCurrentDB(const char *) {}

WEAK void initTableCache() {}
WEAK void flushTableCache() {}

WEAK int loadAcl(int) { return 0; }
WEAK int reloadAcl() { return 0; }
WEAK int checkAccess(const char *, const ClientEntry *) { return ACCESS_READ | ACCESS_WRITE; }
WEAK void setAccess(int) {}

// The administrator is uid 0 on the UNIX socket, as the kernel reports the
// peer; a name sent over the wire proves nothing.
WEAK int isLocalRoot(const ClientEntry *client) {
    return client && client->isUnix && client->peerUid == 0;
}

WEAK int veskListDBs(int sock) {
    sendError(sock, notAvailable);
    return -1;
}
WEAK int veskListTables(int sock, const char *) {
    sendError(sock, notAvailable);
    return -1;
}
WEAK void veskListFields(int sock, const char *, const char *) { sendError(sock, notAvailable); }
WEAK void createDatabase(int sock, const char *) { sendError(sock, notAvailable); }
WEAK void dropDatabase(int sock, const char *) { sendError(sock, notAvailable); }
