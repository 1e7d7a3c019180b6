// The table files: paths, the .def, .dat, .key and .stk record codecs, the
// read-ahead window of an open table, its key file and its hole stack. Every
// record that reaches a file is packed here, field by field, in little-endian
// order; the layouts are written down in veskdb_file.h.
#include "veskdb_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "debug.h"
#include "debug_malloc.h"
#include "engine_env.h"

static const char veskUnit[] = "veskdb";

namespace {

unsigned char defReadBuf[DEF_READ_LEN];
unsigned char keyScanBuf[READ_AHEAD_SIZE];

// Offsets of the fields of a .def record.
constexpr int DEF_TABLE = 0;
constexpr int DEF_NAME = 20;
constexpr int DEF_VALUE = 40;
constexpr int DEF_TYPE = 44;
constexpr int DEF_LENGTH = 48;
constexpr int DEF_SPARE = 52;
constexpr int DEF_FLAGS = 56;
constexpr int DEF_LINK = 60;

const char *label(const CacheEntry *e) {
    return e->isTemp ? e->displayName : e->table;
}

// A name that would leave the database directory, or reach into another,
// is no name of a table or database.
bool usableComponent(const char *s) {
    return s && *s && strchr(s, '/') == nullptr && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

// The pair that reads and writes table files at an offset.
bool writeAt(int fd, const unsigned char *buf, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, buf, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        buf += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// A read of a regular file that returns less than asked has reached the
// end of the file: no second read is made to find it.
ssize_t readAt(int fd, unsigned char *buf, size_t n, off_t at) {
    for (;;) {
        ssize_t got = pread(fd, buf, n, at);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

off_t fileSize(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

// Checks one stored field before anything is built from it, so that a
// damaged .def cannot yield a row layout the codec would overrun.
bool validDefRecord(const unsigned char *rec, int64_t rowLenSoFar) {
    if (memchr(rec + DEF_TABLE, 0, NAME_LEN) == nullptr)
        return false;
    if (memchr(rec + DEF_NAME, 0, NAME_LEN) == nullptr)
        return false;
    int32_t type = decodeInt32At(rec, DEF_RECORD_LEN, DEF_TYPE);
    int32_t length = decodeInt32At(rec, DEF_RECORD_LEN, DEF_LENGTH);
    if (type == VALUE_INT && length != 4)
        return false;
    if (type == VALUE_REAL && length != 8)
        return false;
    if (type == VALUE_CHAR && length < 1)
        return false;
    if (type < VALUE_INT || type > VALUE_REAL)
        return false;
    return rowLenSoFar + length + 1 + 1 <= READ_AHEAD_SIZE;
}

} // namespace

void copyName(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

std::string tableFilePath(const char *table, const char *db, const char *ext) {
    if (!usableComponent(table) || !usableComponent(db) || !homeDir)
        return {};
    std::string path = homeDir;
    path += "/veskdb/";
    path += db;
    path += '/';
    path += table;
    path += '.';
    path += ext;
    return path;
}

static int openTableFile(const char *table, const char *db, const char *ext, int flags) {
    std::string path = tableFilePath(table, db, ext);
    if (path.empty())
        return -1;
    return open(path.c_str(), flags, 0600);
}

int openDataFile(const char *table, const char *db) {
    return openTableFile(table, db, "dat", O_RDWR);
}

int openKeyFile(const char *table, const char *db) {
    return openTableFile(table, db, "key", O_RDWR);
}

int openStackFile(const char *table, const char *db) {
    return openTableFile(table, db, "stk", O_RDWR | O_CREAT);
}

int writeTableDef(int fd, const FieldDef *fields) {
    std::vector<unsigned char> out;
    for (const FieldDef *f = fields; f; f = f->next) {
        unsigned char rec[DEF_RECORD_LEN] = {};
        copyName(reinterpret_cast<char *>(rec + DEF_TABLE), NAME_LEN, f->table);
        copyName(reinterpret_cast<char *>(rec + DEF_NAME), NAME_LEN, f->name);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_VALUE, 0);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_TYPE, f->type);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_LENGTH, f->length);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_SPARE, 0);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_FLAGS, f->flags);
        encodeInt32At(rec, DEF_RECORD_LEN, DEF_LINK, f->next ? 1 : 0);
        out.insert(out.end(), rec, rec + DEF_RECORD_LEN);
    }
    return writeAt(fd, out.data(), out.size(), 0) ? 0 : -1;
}

FieldDef *readTableDef(const char *table, const char *db, int *keyLen) {
    VESK_TRACE("readTableDef()");
    *keyLen = 0;
    int fd = openTableFile(table, db, "def", O_RDONLY);
    if (fd < 0) {
        setErrorText("Unknown table \"%s\"", table);
        return nullptr;
    }
    ssize_t n = readAt(fd, defReadBuf, sizeof defReadBuf, 0);
    close(fd);
    if (n <= 0) {
        setErrorText("Error reading table \"%s\" definition", table);
        return nullptr;
    }
    int count = static_cast<int>(n / DEF_RECORD_LEN);
    int64_t rowLen = 0;
    int keys = 0;
    for (int i = 0; i < count; i++) {
        const unsigned char *rec = defReadBuf + i * DEF_RECORD_LEN;
        if (!validDefRecord(rec, rowLen) ||
            ((decodeInt32At(rec, DEF_RECORD_LEN, DEF_FLAGS) & FIELD_PRIMARY_KEY) && ++keys > 1)) {
            setErrorText("Bad definition of table \"%s\"", table);
            return nullptr;
        }
        rowLen += decodeInt32At(rec, DEF_RECORD_LEN, DEF_LENGTH) + 1;
    }
    FieldDef *head = nullptr;
    FieldDef **tail = &head;
    for (int i = 0; i < count; i++) {
        const unsigned char *rec = defReadBuf + i * DEF_RECORD_LEN;
        auto *f = static_cast<FieldDef *>(VESK_MALLOC(sizeof(FieldDef)));
        memcpy(f->table, rec + DEF_TABLE, NAME_LEN);
        memcpy(f->name, rec + DEF_NAME, NAME_LEN);
        f->value = nullptr;
        f->type = decodeInt32At(rec, DEF_RECORD_LEN, DEF_TYPE);
        f->length = decodeInt32At(rec, DEF_RECORD_LEN, DEF_LENGTH);
        f->spare = 0;
        f->flags = decodeInt32At(rec, DEF_RECORD_LEN, DEF_FLAGS);
        f->next = nullptr;
        if (f->flags & FIELD_PRIMARY_KEY)
            *keyLen = f->length;
        *tail = f;
        tail = &f->next;
    }
    if (!head)
        setErrorText("Error reading table \"%s\" definition", table);
    return head;
}

int rowLength(const CacheEntry *entry) {
    int len = 0;
    for (const FieldDef *f = entry->def; f; f = f->next)
        len += f->length + 1;
    return len;
}

void freeTableDef(FieldDef *def) {
    VESK_TRACE("freeTableDef()");
    while (def) {
        FieldDef *next = def->next;
        VESK_FREE(def);
        def = next;
    }
}

int initTable(CacheEntry *entry) {
    VESK_TRACE("initTable()");
    int active;
    readRow(entry, &active, -1);
    return 0;
}

int32_t rowCount(const CacheEntry *entry) {
    off_t size = fileSize(entry->dataFd);
    if (size < 0)
        return -1;
    return static_cast<int32_t>(size / (entry->rowLen + 1));
}

namespace {

// readRow with a window of at most `records` records from the row on.
unsigned char *readRowWindow(CacheEntry *entry, int *active, int32_t row, size_t records) {
    VESK_TRACE("readRow()");
    *active = 0;
    if (row < 0) {
        entry->firstRow = entry->lastRow = -1;
        entry->windowAtEnd = 0;
        debugPrint(DEBUG_ACCESS, "readRow() : Read buffer initialised\n");
        return nullptr;
    }
    const int r = entry->rowLen + 1;
    if (row < entry->firstRow || row > entry->lastRow) {
        // A window that a short read filled ends where the file ends: the
        // rows after it need no read, and the window stays.
        const bool pastEnd = entry->windowAtEnd && entry->lastRow >= 0 && row > entry->lastRow;
        size_t want = static_cast<size_t>(r) * records;
        ssize_t got =
            pastEnd ? 0 : readAt(entry->dataFd, entry->readBuf, want, static_cast<off_t>(row) * r);
        if (got < r) {
            if (!pastEnd) {
                entry->firstRow = entry->lastRow = -1;
                entry->windowAtEnd = 0;
            }
            debugPrint(DEBUG_ACCESS, "readRow() : %u of %s - No Such Row \n",
                       static_cast<unsigned>(row), label(entry));
            return nullptr;
        }
        entry->firstRow = row;
        entry->lastRow = row + static_cast<int32_t>(got / r) - 1;
        entry->windowAtEnd = static_cast<size_t>(got) < want;
    }
    unsigned char *rec = entry->readBuf + static_cast<size_t>(row - entry->firstRow) * r;
    *active = rec[0];
    debugPrint(DEBUG_ACCESS, "readRow() : %u of %s - %s\n", static_cast<unsigned>(row),
               label(entry), rec[0] ? "Active" : "Inactive");
    return rec + 1;
}

} // namespace

unsigned char *readRow(CacheEntry *entry, int *active, int32_t row) {
    return readRowWindow(entry, active, row, READ_AHEAD_SIZE / (entry->rowLen + 1));
}

unsigned char *readOneRow(CacheEntry *entry, int *active, int32_t row) {
    return readRowWindow(entry, active, row, 1);
}

int writeRow(CacheEntry *entry, const unsigned char *data, int32_t row) {
    VESK_TRACE("writeRow()");
    if (row < 0)
        debugPrint(DEBUG_ACCESS, "writeRow() : append to %s\n", label(entry));
    else
        debugPrint(DEBUG_ACCESS, "writeRow() : write at row %u of %s\n", static_cast<unsigned>(row),
                   label(entry));
    const int r = entry->rowLen + 1;
    // Appends land on a record boundary, so a torn last record cannot shift
    // every later row.
    if (row < 0)
        row = rowCount(entry);
    // The file may grow past the window: where it ends is known no more.
    if (row > entry->lastRow)
        entry->windowAtEnd = 0;
    entry->rowBuf[0] = 1;
    if (data)
        memmove(entry->rowBuf + 1, data, static_cast<size_t>(entry->rowLen));
    if (row < 0 || !writeAt(entry->dataFd, entry->rowBuf, r, static_cast<off_t>(row) * r)) {
        setErrorText("Data write failed!");
        return -1;
    }
    return 0;
}

int deleteRow(CacheEntry *entry, int32_t row) {
    VESK_TRACE("deleteRow()");
    debugPrint(DEBUG_ACCESS, "deleteRow() : row %u of %s\n", static_cast<unsigned>(row),
               label(entry));
    if (row < 0) {
        setErrorText("Seek into data table failed!");
        return -1;
    }
    const unsigned char zero = 0;
    bool ok = writeAt(entry->dataFd, &zero, 1, static_cast<off_t>(row) * (entry->rowLen + 1));
    entry->firstRow = entry->lastRow = -1;
    entry->windowAtEnd = 0;
    if (!ok) {
        setErrorText("Data write failed!");
        return -1;
    }
    return 0;
}

void setupKey(CacheEntry *entry, const KeyDesc *key) {
    VESK_TRACE("setupKey()");
    memset(entry->keyBuf, 0, static_cast<size_t>(entry->keyLen) + 1);
    const Value *v = key->value;
    if (!v || v->nullFlag)
        return;
    if (v->type == VALUE_REAL && v->val.realVal == 0.0) {
        // -0.0 and 0.0 compare equal in a scan, so they are one key.
        Value zero = *v;
        zero.val.realVal = 0.0;
        putFieldValue(entry->keyBuf + 1, &zero, entry->keyLen);
    } else if (v->type == VALUE_INT || v->type == VALUE_REAL || v->type == VALUE_CHAR) {
        putFieldValue(entry->keyBuf + 1, v, entry->keyLen);
    }
}

namespace {

// The index can no longer follow the key file: every lookup until the table
// is loaded again scans the file, as it always may.
void dropKeyIndex(CacheEntry *entry) {
    freeKeyIndex(entry->keyIndex);
    entry->keyIndex = nullptr;
    entry->keyIndexFailed = 1;
}

constexpr int32_t KEY_FILE_END = -1;
constexpr int32_t KEY_FILE_FAILED = -2;

// Walks the whole records of the key file in chunks of READ_AHEAD_SIZE,
// calling visit (record bytes, record number) until it returns true. The
// number of that record; KEY_FILE_END once the file is read, *records
// then holding how many it has; KEY_FILE_FAILED when a read fails.
template <typename Visit> int32_t walkKeyFile(CacheEntry *entry, int32_t *records, Visit visit) {
    const int k = entry->keyLen + 1;
    const size_t chunk = static_cast<size_t>(k) * (READ_AHEAD_SIZE / k);
    off_t at = 0;
    int32_t index = 0;
    for (;;) {
        ssize_t got = readAt(entry->keyFd, keyScanBuf, chunk, at);
        if (got < 0)
            return KEY_FILE_FAILED;
        int32_t inChunk = static_cast<int32_t>(got / k);
        for (int32_t i = 0; i < inChunk; i++, index++)
            if (visit(keyScanBuf + static_cast<size_t>(i) * k, index))
                return index;
        *records = index;
        if (static_cast<size_t>(got) < chunk)
            return KEY_FILE_END; // a short read is the end of the file
        at += static_cast<off_t>(inChunk) * k;
    }
}

// Reads the key file once, as a scan does, and enters each active record;
// a failed read or a lack of memory leaves the table without an index, to
// be scanned instead.
void buildKeyIndex(CacheEntry *entry, bool realKey) {
    KeyIndex *ix = newKeyIndex(entry->keyLen, realKey);
    if (!ix) {
        entry->keyIndexFailed = 1;
        return;
    }
    entry->keyIndex = ix;
    bool full = false;
    int32_t end = walkKeyFile(entry, &ix->fileRecords, [&](const unsigned char *rec, int32_t n) {
        full = rec[0] && !keyIndexAdd(ix, rec + 1, n);
        return full;
    });
    if (full || end == KEY_FILE_FAILED)
        dropKeyIndex(entry);
}

int32_t scanKeyFile(CacheEntry *entry, const KeyDesc *key) {
    const unsigned char *sought = entry->keyBuf + 1;
    const size_t len = static_cast<size_t>(entry->keyLen);
    const bool eitherZero = key->type == VALUE_REAL && len == 8 && isRealZeroKey(sought);
    int32_t records = 0;
    // Most records differ from the key in its first byte (both zeros share
    // it), so only those that do not pay for the whole comparison.
    int32_t found = walkKeyFile(entry, &records, [&](const unsigned char *rec, int32_t) {
        return rec[0] && rec[1] == sought[0] &&
               (memcmp(rec + 1, sought, len) == 0 || (eitherZero && isRealZeroKey(rec + 1)));
    });
    return found >= 0 ? found : -1;
}

// Before key record n is overwritten, for the index to forget what it held:
// whether it is active, and its bytes in keyScanBuf. A record that cannot be
// read drops the index.
bool oldKeyRecordActive(CacheEntry *entry, int32_t record) {
    if (!entry->keyIndex || record >= entry->keyIndex->fileRecords)
        return false;
    const int k = entry->keyLen + 1;
    if (readAt(entry->keyFd, keyScanBuf, static_cast<size_t>(k), static_cast<off_t>(record) * k) !=
        k) {
        dropKeyIndex(entry);
        return false;
    }
    return keyScanBuf[0] != 0;
}

} // namespace

int32_t readKey(CacheEntry *entry, const KeyDesc *key) {
    VESK_TRACE("readKey()");
    setupKey(entry, key);
    if (!entry->keyIndex && !entry->keyIndexFailed)
        buildKeyIndex(entry, key->type == VALUE_REAL);
    if (entry->keyIndex)
        return keyIndexFind(entry->keyIndex, entry->keyBuf + 1);
    return scanKeyFile(entry, key);
}

int writeKey(CacheEntry *entry, const KeyDesc *key, int32_t record) {
    VESK_TRACE("writeKey()");
    setupKey(entry, key);
    entry->keyBuf[0] = 1;
    const int k = entry->keyLen + 1;
    if (record < 0) {
        off_t size = fileSize(entry->keyFd);
        record = size < 0 ? -1 : static_cast<int32_t>(size / k);
    }
    const bool wasActive = record >= 0 && oldKeyRecordActive(entry, record);
    if (record < 0 || !writeAt(entry->keyFd, entry->keyBuf, k, static_cast<off_t>(record) * k)) {
        if (entry->keyIndex)
            dropKeyIndex(entry);
        setErrorText("Write of key failed!");
        return -1;
    }
    if (KeyIndex *ix = entry->keyIndex) {
        if (wasActive)
            keyIndexRemove(ix, keyScanBuf + 1, record);
        if (!keyIndexAdd(ix, entry->keyBuf + 1, record))
            dropKeyIndex(entry);
        else if (record >= ix->fileRecords)
            ix->fileRecords = record + 1;
    }
    return 0;
}

int deleteKey(CacheEntry *entry, int32_t record) {
    VESK_TRACE("deleteKey()");
    if (entry->keyFd < 0)
        return 0;
    if (record < 0) {
        setErrorText("Seek into key table failed!");
        return -1;
    }
    const bool wasActive = oldKeyRecordActive(entry, record);
    const unsigned char zero = 0;
    if (!writeAt(entry->keyFd, &zero, 1, static_cast<off_t>(record) * (entry->keyLen + 1))) {
        if (entry->keyIndex)
            dropKeyIndex(entry);
        setErrorText("Write of key failed");
        return -1;
    }
    if (wasActive)
        keyIndexRemove(entry->keyIndex, keyScanBuf + 1, record);
    return 0;
}

int32_t popBlankPos(CacheEntry *entry) {
    VESK_TRACE("popBlankPos()");
    if (entry->stackFd < 0) {
        debugPrint(DEBUG_ACCESS, "popBlankPos() : No stack file for %s\n", label(entry));
        return -1;
    }
    off_t size = fileSize(entry->stackFd);
    off_t at = size < 0 ? -1 : (size / 4) * 4 - 4;
    unsigned char rec[4];
    if (at < 0 || readAt(entry->stackFd, rec, 4, at) != 4) {
        debugPrint(DEBUG_ACCESS, "popBlankPos() : No hole in %s\n", label(entry));
        return -1;
    }
    int32_t row = decodeInt32(rec);
    if (ftruncate(entry->stackFd, at) != 0) {
        debugPrint(DEBUG_ACCESS, "popBlankPos() : No hole in %s\n", label(entry));
        return -1;
    }
    debugPrint(DEBUG_ACCESS, "popBlankPos() : Using hole at %u in %s\n", static_cast<unsigned>(row),
               label(entry));
    return row;
}

int pushBlankPos(CacheEntry *entry, int32_t row) {
    VESK_TRACE("pushBlankPos()");
    if (entry->stackFd < 0) {
        debugPrint(DEBUG_ACCESS, "pushBlankPos() : No stack file for %s\n", label(entry));
        return -1;
    }
    off_t size = fileSize(entry->stackFd);
    unsigned char rec[4];
    encodeInt32(rec, row);
    if (size >= 0)
        writeAt(entry->stackFd, rec, 4, (size / 4) * 4);
    debugPrint(DEBUG_ACCESS, "pushBlankPos() : Setting hole at %u in %s\n",
               static_cast<unsigned>(row), label(entry));
    return 0;
}

int writeRecords(CacheEntry *entry, const unsigned char *records, int32_t count, int32_t row) {
    VESK_TRACE("writeRecords()");
    const int r = entry->rowLen + 1;
    if (row < 0)
        row = rowCount(entry);
    // The window may hold rows written here: it is read again.
    entry->firstRow = entry->lastRow = -1;
    entry->windowAtEnd = 0;
    if (row < 0 || !writeAt(entry->dataFd, records, static_cast<size_t>(count) * r,
                            static_cast<off_t>(row) * r)) {
        setErrorText("Data write failed!");
        return -1;
    }
    return 0;
}
