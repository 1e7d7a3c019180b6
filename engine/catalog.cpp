// The catalog: the database and table lists, the field list of one table,
// the database test of Init DB, and the creation and removal of databases.
#include "catalog.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "debug.h"
#include "engine_env.h"
#include "reply.h"
#include "veskdb_cache.h"

namespace {

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// homeDir must be set by now, since a std::string cannot be built from null.
std::string databasesPath() {
    return std::string(homeDir) + "/veskdb";
}
std::string databasePath(const char *db) {
    return databasesPath() + "/" + db;
}

// One list item per entry that does not begin with '.'; with tablesOnly only
// names whose last suffix is exactly ".def", shown without it.
int listDirectory(int sock, const std::string &path, bool tablesOnly) {
    Dir dir(opendir(path.c_str()));
    if (!dir) {
        setErrorText("Can't open directory \"%s\"", path.c_str());
        sendError(sock, nullptr);
        return -1;
    }
    while (dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name[0] == '.')
            continue;
        if (tablesOnly) {
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || name.compare(dot, std::string::npos, ".def") != 0)
                continue;
            name.resize(dot);
        }
        if (sendListItem(sock, name.c_str()) < 0)
            return -1;
    }
    return sendEnd(sock) < 0 ? -1 : 0;
}

} // namespace

// The leading letter rules out "." and "..", and the character set rules out '/', so an accepted
// name stays one path component. The casts matter because isalpha and isalnum are undefined for
// negative char values.
int isIdentifierName(const char *name) {
    if (!name || !isalpha(static_cast<unsigned char>(name[0])))
        return 0;
    size_t n = 1;
    for (; name[n]; n++) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (!isalnum(c) && c != '_')
            return 0;
    }
    return n < NAME_LEN;
}

int usableDbName(const char *name) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    size_t n = 0;
    for (; name[n]; n++) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (c == '/' || c < 0x20 || c == 0x7f)
            return 0;
    }
    return n <= static_cast<size_t>(MAX_DB_NAME_LEN);
}

int veskInit(const char *db) {
    VESK_TRACE("veskInit()");
    // The name becomes a path component.
    struct stat st {};
    if (!usableDbName(db) || stat(databasePath(db).c_str(), &st) != 0) {
        setErrorText("Unknown database \"%s\"", db);
        return -1;
    }
    return 0;
}

int veskListDBs(int sock) {
    VESK_TRACE("veskListDBs()");
    return listDirectory(sock, databasesPath(), false);
}

int veskListTables(int sock, const char *db) {
    VESK_TRACE("veskListTables()");
    return listDirectory(sock, databasePath(db), true);
}

void veskListFields(int sock, const char *table, const char *db) {
    VESK_TRACE("veskListFields()");
    if (debugLevels)
        debugPrint(DEBUG_GENERAL, "Table to list = %s\n", table);
    // The name becomes part of a path: any other shape is no table.
    const CacheEntry *entry = isIdentifierName(table) ? loadTableDef(table, db) : nullptr;
    for (const FieldDef *f = entry ? entry->def : nullptr; f; f = f->next)
        if (sendFieldPacket(sock, table, f) < 0)
            return;
    sendEnd(sock);
}

void createDatabase(int sock, const char *db) {
    if (!usableDbName(db)) {
        sendError(sock, "Error creating database");
        return;
    }
    std::string path = databasePath(db);
    if (Dir(opendir(path.c_str()))) {
        std::string message = std::string("Error creating database : ") + db + " exists!";
        sendError(sock, message.c_str());
        return;
    }
    if (mkdir(path.c_str(), 0700) < 0) {
        sendError(sock, "Error creating database");
        return;
    }
    sendEnd(sock);
}

void dropDatabase(int sock, const char *db) {
    if (!usableDbName(db)) {
        sendError(sock, "Error dropping database");
        return;
    }
    std::string path = databasePath(db);
    Dir dir(opendir(path.c_str()));
    if (!dir) {
        std::string message = std::string("Error dropping database : ") + db + " doesn't exist";
        sendError(sock, message.c_str());
        return;
    }
    // No cached table may keep descriptors on files that are about to go,
    // whether or not the directory can be removed in the end.
    for (CacheEntry &entry : tableCache)
        if (entry.def && strcmp(entry.db, db) == 0)
            freeCacheEntry(&entry);
    // Names first, removals after: a directory changed while it is being
    // read may skip entries.
    std::vector<std::string> names;
    while (dirent *e = readdir(dir.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    for (const std::string &name : names)
        unlink((path + "/" + name).c_str()); // what cannot go stays; rmdir then says so
    if (rmdir(path.c_str()) < 0) {
        sendError(sock, "Error dropping database");
        return;
    }
    sendEnd(sock);
}
