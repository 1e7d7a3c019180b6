// The table cache: the eight open tables with their ages and pins, temporary
// tables, and the rows a statement visits (RowScan).
#include "veskdb_cache.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "debug.h"
#include "debug_malloc.h"
#include "veskdb_bind.h"
#include "veskdb_cond.h"

// Keeps recently used tables open in a fixed array, and hands statements their tables and the rows
// in them. A lookup returns the cached entry or loads the table into a free slot, else into the
// slot of the oldest unpinned entry. Statements pin what they open and may add temporary tables,
// which are tracked in a separate list; releaseStatementTables ends both holds. Row visits start
// with beginRowScan, after the conditions have been bound, and continue through nextScanRow or
// nextMatchingRow until null.
static const char veskUnit[] = "veskdb";

CacheEntry tableCache[TABLE_CACHE_SIZE];

namespace {

std::string privateTmpDir;
// Every temporary table is listed here from creation until freeTmpTable, so those a statement
// leaves behind can still be found and freed.
std::vector<CacheEntry *> liveTmpTables;

// Descriptor 0 is valid, hence the test against negatives. Storing -1 keeps a second call from
// closing a number that has since been reused.
void closeFd(int32_t &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Brings an entry in any state, even half loaded, back to free: what is null or -1 is passed over.
// Age 0 is what loadTableDef recognises as a free slot, and the row window is dropped so that the
// next table cannot be served old rows.
void resetEntry(CacheEntry *e) {
    if (e->def)
        freeTableDef(e->def);
    e->def = nullptr;
    e->db[0] = '\0';
    e->table[0] = '\0';
    e->displayName[0] = '\0';
    e->age = 0;
    if (e->rowBuf)
        VESK_FREE(e->rowBuf);
    if (e->keyBuf)
        VESK_FREE(e->keyBuf);
    e->rowBuf = nullptr;
    e->keyBuf = nullptr;
    closeFd(e->stackFd);
    closeFd(e->dataFd);
    closeFd(e->keyFd);
    e->rowLen = 0;
    e->keyLen = 0;
    e->isTemp = 0;
    e->firstRow = -1;
    e->lastRow = -1;
    e->windowAtEnd = 0;
    e->pinned = 0;
    e->keyLost = 0;
    freeKeyIndex(e->keyIndex);
    e->keyIndex = nullptr;
    e->keyIndexFailed = 0;
}

bool makePrivateTmpDir() {
    if (!privateTmpDir.empty())
        return true;
    // mkdtemp writes the unique name into its argument, so the template must be a writable array.
    char tmpl[] = "/tmp/veskd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    privateTmpDir = tmpl;
    return true;
}

std::string tmpRowFilePath(const CacheEntry *e) {
    return privateTmpDir + "/" + e->table + ".dat";
}

// Appends copies of the fields of src that pass the filter; false when the
// row would grow past what a window can hold.
bool copyTmpFields(CacheEntry *tmp, FieldDef **tail, const CacheEntry *src, const FieldDef *filter,
                   bool clearFlags) {
    for (const FieldDef *f = src->def; f; f = f->next) {
        if (filter) {
            bool wanted = false;
            for (const FieldDef *w = filter; w && !wanted; w = w->next)
                wanted = strcmp(w->name, f->name) == 0 && strcmp(w->table, f->table) == 0;
            if (!wanted)
                continue;
        }
        // The two extra bytes are the field's has-value byte and the record's active byte. At
        // rowLen 262000 a field of length 142 just fits, giving 262144, while 143 is refused. The
        // sum is made in 64 bits so that it cannot overflow.
        if (static_cast<int64_t>(tmp->rowLen) + f->length + 1 + 1 > READ_AHEAD_SIZE)
            return false;
        auto *copy = static_cast<FieldDef *>(VESK_MALLOC(sizeof(FieldDef)));
        *copy = *f;
        // The structure copy also took over the source's pointers; they are cut so that the two
        // definitions share neither Values nor list links.
        copy->value = nullptr;
        copy->next = nullptr;
        // Naming the source table keeps equally named columns of two joined tables apart, since
        // findField compares both parts.
        if (copy->table[0] == '\0')
            copyName(copy->table, NAME_LEN, src->table);
        if (clearFlags)
            copy->flags = 0;
        tmp->rowLen += f->length + 1;
        *tail = copy;
        tail = &copy->next;
    }
    return true;
}

} // namespace

void freeCacheEntry(CacheEntry *entry) {
    VESK_TRACE("freeCacheEntry()");
    assert(!entry->pinned);
    resetEntry(entry);
}

void initTableCache() {
    for (CacheEntry &e : tableCache)
        resetEntry(&e);
}

void flushTableCache() {
    for (CacheEntry &e : tableCache)
        if (e.def)
            resetEntry(&e);
    // freeTmpTable removes the entry from the list, which is what ends this loop. The tables must
    // go before rmdir, which removes only an empty directory.
    while (!liveTmpTables.empty())
        freeTmpTable(liveTmpTables.back());
    if (!privateTmpDir.empty())
        rmdir(privateTmpDir.c_str());
    privateTmpDir.clear();
}

int clearCacheEntry(const char *db, const char *table) {
    for (int i = 0; i < TABLE_CACHE_SIZE; i++) {
        CacheEntry &e = tableCache[i];
        // The test of def keeps free slots, whose names are empty, from being matched.
        if (e.def && strcmp(e.db, db) == 0 && strcmp(e.table, table) == 0) {
            assert(!e.pinned);
            debugPrint(DEBUG_CACHE, "Clearing cache entry %d (%s:%s)\n", i, db, table);
            resetEntry(&e);
            return i;
        }
    }
    return -1;
}

CacheEntry *loadTableDef(const char *table, const char *db) {
    VESK_TRACE("loadTableDef()");
    debugPrint(DEBUG_CACHE, "Table cache search for %s:%s\n", table, db);
    int victim = -1;
    bool victimFree = false;
    int32_t largest = 0;
    for (int i = 0; i < TABLE_CACHE_SIZE; i++) {
        CacheEntry &e = tableCache[i];
        debugPrint(DEBUG_CACHE, "Cache entry %d = %s:%s, age = %d\n", i, e.table, e.db, e.age);
        if (e.def && strcmp(e.db, db) == 0 && strcmp(e.table, table) == 0) {
            debugPrint(DEBUG_CACHE, "Found cache entry at %d\n", i);
            e.age = 1;
            return &e;
        }
        if (e.age > 0)
            e.age++;
        // A free slot always wins; otherwise the unpinned entry with the largest age is evicted.
        // In a full cache where the ages are 4, 8 and 6 and the 8 is pinned, the 6 is chosen. If
        // every entry is pinned, victim stays -1.
        if (e.age == 0) {
            if (!victimFree) {
                victim = i;
                victimFree = true;
            }
        } else if (!victimFree && !e.pinned && e.age > largest) {
            victim = i;
            largest = e.age;
        }
    }
    // Checked before anything is evicted, so a name too long for an entry costs no cached table.
    if (strlen(db) > CACHE_NAME_LEN || strlen(table) > CACHE_NAME_LEN) {
        setErrorText("Couldn't read table definition for %s", table);
        return nullptr;
    }
    if (victim < 0) {
        setErrorText("Too many tables in one statement (%d Max)", TABLE_CACHE_SIZE);
        return nullptr;
    }
    CacheEntry &e = tableCache[victim];
    // The pin rule: no entry the running statement holds is released.
    assert(!e.pinned);
    // Eviction precedes reading the definition, so if that read fails the slot simply stays free.
    if (e.def) {
        debugPrint(DEBUG_CACHE, "Removing cache entry %d (%s:%s)\n", victim, e.db, e.table);
        resetEntry(&e);
    }
    int keyLen = 0;
    FieldDef *def = readTableDef(table, db, &keyLen);
    if (!def) {
        setErrorText("Couldn't read table definition for %s", table);
        return nullptr;
    }
    e.def = def;
    e.age = 1;
    e.isTemp = 0;
    e.keyLen = keyLen;
    copyName(e.db, sizeof e.db, db);
    copyName(e.table, sizeof e.table, table);
    debugPrint(DEBUG_CACHE, "Loading cache entry %d (%s:%s)\n", victim, db, table);
    e.dataFd = openDataFile(table, db);
    if (e.dataFd < 0) {
        setErrorText("Couldn't open data file for %s", table);
        // The definition is already in the entry, so resetEntry frees it here; after a stack file
        // failure it closes the data file as well.
        resetEntry(&e);
        return nullptr;
    }
    e.stackFd = openStackFile(table, db);
    if (e.stackFd < 0) {
        setErrorText("Couldn't open stack file for %s", table);
        resetEntry(&e);
        return nullptr;
    }
    // Without its key file a keyed table is read as keyless; the writing
    // statements refuse it (loadWritableTable), since they could not keep
    // its keys unique.
    if (keyLen > 0) {
        e.keyFd = openKeyFile(table, db);
        if (e.keyFd < 0) {
            // Without the flag the setup functions report no key for this table, and with keyLen 0
            // keyPathUsable also refuses it, so lookups fall back to scanning rows.
            for (FieldDef *f = e.def; f; f = f->next)
                f->flags &= ~FIELD_PRIMARY_KEY;
            e.keyLen = keyLen = 0;
            e.keyLost = 1;
        }
    }
    e.rowLen = rowLength(&e);
    e.rowBuf = static_cast<unsigned char *>(VESK_MALLOC(static_cast<size_t>(e.rowLen) + 2));
    // The added byte is the active byte; a keyless table still gets this one-byte buffer.
    e.keyBuf = static_cast<unsigned char *>(VESK_MALLOC(static_cast<size_t>(keyLen) + 1));
    e.firstRow = e.lastRow = -1;
    return &e;
}

CacheEntry *loadStatementTable(const char *table, const char *db) {
    CacheEntry *e = loadTableDef(table, db);
    if (e)
        e->pinned = 1;
    return e;
}

CacheEntry *loadWritableTable(const char *table, const char *db) {
    CacheEntry *e = loadStatementTable(table, db);
    // A refused table remains pinned until releaseStatementTables, like any other the statement
    // has opened.
    if (e && e->keyLost) {
        setErrorText("Couldn't open key file for %s", table);
        return nullptr;
    }
    return e;
}

const std::string &tmpTableDir() {
    return privateTmpDir;
}

CacheEntry *createTmpTable(CacheEntry *first, CacheEntry *second, FieldDef *fields) {
    VESK_TRACE("createTmpTable()");
    void *mem = VESK_MALLOC(sizeof(CacheEntry));
    if (!mem) {
        setErrorText("Out of memory for temporary table");
        return nullptr;
    }
    // The empty parentheses zero the fields that have no initializer, so pointers start null;
    // resetEntry depends on that if creation is abandoned.
    auto *e = new (mem) CacheEntry();
    // Row files are made exclusively, with a unique name, in a directory only
    // this server can enter.
    int fd = -1;
    std::string path;
    if (makePrivateTmpDir()) {
        path = privateTmpDir + "/tXXXXXX.dat";
        // The 4 is the length of ".dat", which mkstemps leaves in place behind the unique part.
        fd = mkstemps(path.data(), 4);
    }
    if (fd < 0) {
        setErrorText("Couldn't create temporary table");
        debugPrint(DEBUG_ERROR, "Couldn't create temporary table (%s)\n", path.c_str());
        VESK_FREE(e);
        return nullptr;
    }
    // A path ending in /tAb12Cd.dat yields the table name tAb12Cd, from which tmpRowFilePath later
    // rebuilds the same path.
    std::string name = path.substr(privateTmpDir.size() + 1);
    name.resize(name.size() - 4);
    copyName(e->table, sizeof e->table, name.c_str());
    e->dataFd = fd;
    e->isTemp = 1;
    liveTmpTables.push_back(e);

    FieldDef *head = nullptr;
    bool fits = copyTmpFields(e, &head, first, fields, true);
    // copyTmpFields advances only its own copy of the tail pointer, so the end of the list is
    // found again before the second table's fields are added.
    FieldDef **tail = &head;
    while (*tail)
        tail = &(*tail)->next;
    if (fits && second)
        fits = copyTmpFields(e, tail, second, fields, false);
    // Attached even when the row did not fit, so that freeTmpTable also frees the fields copied so
    // far.
    e->def = head;
    if (!fits) {
        freeTmpTable(e);
        setErrorText("Joined row too long for a temporary table");
        return nullptr;
    }
    e->rowBuf = static_cast<unsigned char *>(VESK_MALLOC(static_cast<size_t>(e->rowLen) + 1));
    return e;
}

void freeTmpTable(CacheEntry *entry) {
    VESK_TRACE("freeTmpTable()");
    if (!entry)
        return;
    // Built before the reset, which empties the table name the path is made from.
    std::string path = tmpRowFilePath(entry);
    resetEntry(entry);
    unlink(path.c_str());
    liveTmpTables.erase(std::remove(liveTmpTables.begin(), liveTmpTables.end(), entry),
                        liveTmpTables.end());
    entry->~CacheEntry();
    VESK_FREE(entry);
}

// Cached tables stay open for later statements; dropping the pin only makes them eligible for
// eviction again.
void releaseStatementTables() {
    for (CacheEntry &e : tableCache)
        e.pinned = 0;
    while (!liveTmpTables.empty())
        freeTmpTable(liveTmpTables.back());
}

// The key path serves exactly one equality with a non-null literal of the key's type. Everything
// else, including a further condition beside the key, goes through a full scan.
static bool keyPathUsable(const CacheEntry *table, const Cond *conds, const KeyDesc *key) {
    if (!key || table->keyLen <= 0 || table->keyFd < 0)
        return false;
    if (!conds || conds->next || conds->op != OP_EQ)
        return false;
    Value *v = conds->value;
    if (!v || v->nullFlag)
        return false;
    // For a REAL key, id = 5 is turned into 5.0 in place. The key descriptor points at the same
    // Value, so readKey sees the converted number.
    if (v->type == VALUE_INT && key->type == VALUE_REAL) {
        intToReal(v);
    }
    return v->type == key->type;
}

void beginRowScanFrom(RowScan *scan, CacheEntry *table, int32_t first) {
    scan->table = table;
    scan->next = first;
    scan->done = 0;
    scan->failed = 0;
    scan->keyRow = -1;
    scan->byKey = 0;
}

void beginRowScan(RowScan *scan, CacheEntry *table, Cond *conds, KeyDesc *condKey) {
    beginRowScanFrom(scan, table, 0);
    scan->byKey = keyPathUsable(table, conds, condKey);
    if (scan->byKey) {
        // A result of -1 means no active key holds the value; the scan then yields no rows rather
        // than falling back to reading the table.
        scan->keyRow = readKey(table, condKey);
        debugPrint(DEBUG_KEY, "Primary Key gave row %u\n", static_cast<unsigned>(scan->keyRow));
    }
}

unsigned char *nextScanRow(RowScan *scan, int32_t *row) {
    int active = 0;
    if (scan->byKey) {
        if (scan->done || scan->keyRow < 0)
            return nullptr;
        // Set before the read, so the single row is offered once whether or not it proves active.
        scan->done = 1;
        unsigned char *data = readOneRow(scan->table, &active, scan->keyRow);
        *row = scan->keyRow;
        return data && active ? data : nullptr;
    }
    while (!scan->done) {
        // Advanced before reading, so inactive rows are passed over and the next call resumes
        // behind the row returned. A null from readRow ends the scan for good.
        int32_t n = scan->next++;
        unsigned char *data = readRow(scan->table, &active, n);
        if (!data)
            break;
        if (active) {
            *row = n;
            return data;
        }
    }
    scan->done = 1;
    return nullptr;
}

unsigned char *nextMatchingRow(RowScan *scan, Cond *conds, const int *offsets, int32_t *row) {
    while (unsigned char *data = nextScanRow(scan, row)) {
        // A row found by key is tested here like any scanned one. Zero moves on to the next row; a
        // negative result stops the scan, and callers must look at scan->failed to tell that null
        // from a normal end.
        int m = matchRow(scan->table, data, conds, offsets);
        if (m > 0)
            return data;
        if (m < 0) {
            scan->failed = 1;
            scan->done = 1;
            return nullptr;
        }
    }
    return nullptr;
}
