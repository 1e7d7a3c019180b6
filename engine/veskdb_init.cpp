// The database test of Init DB.
#include "veskdb.h"

#include "catalog.h"
#include "debug.h"
#include "server.h"

#include <string>
#include <sys/stat.h>

int veskInit(const char *db) {
    VESK_TRACE("veskInit()");
    // The name becomes a path component.
    if (!usableDbName(db)) {
        setErrorText("Unknown database \"%s\"", db);
        return -1;
    }
    std::string path = std::string(homeDir) + "/veskdb/" + db;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        setErrorText("Unknown database \"%s\"", db);
        return -1;
    }
    return 0;
}
