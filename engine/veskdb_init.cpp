// The database test of Init DB.
#include "veskdb.h"

#include "debug.h"
#include "server.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

int veskInit(const char *db) {
    VESK_TRACE("veskInit()");
    // Anything that would leave veskdb/ is no database of this server.
    if (!*db || strchr(db, '/') || strcmp(db, ".") == 0 || strcmp(db, "..") == 0) {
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
