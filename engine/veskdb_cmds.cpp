// The statements that change a database: CREATE TABLE, DROP TABLE, INSERT,
// DELETE and UPDATE.
#include "veskdb_cmds.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "debug.h"
#include "reply.h"
#include "veskdb_bind.h"
#include "veskdb_cache.h"

namespace {

// The result of unlink is ignored, so callers can name files a table may not have, such as the key
// file of a table without a key. An empty path is what tableFilePath returns for a name it
// refuses.
void removeFile(const std::string &path) {
    if (!path.empty())
        unlink(path.c_str());
}

// Takes over the open definition file: closes it, removes it and returns -1 for the caller to pass
// on. Without the removal the next CREATE of this name would be refused because the table exists.
// The caller sets the error text first.
int refuseCreate(int fd, const std::string &defPath) {
    close(fd);
    removeFile(defPath);
    return -1;
}

} // namespace

int veskCreate(int sock, const char *table, FieldDef *fields, const char *db) {
    VESK_TRACE("veskCreate()");
    std::string defPath = tableFilePath(table, db, "def");
    std::string datPath = tableFilePath(table, db, "dat");
    std::string keyPath = tableFilePath(table, db, "key");
    std::string stkPath = tableFilePath(table, db, "stk");
    int fd = defPath.empty() ? -1 : open(defPath.c_str(), O_RDONLY);
    if (fd >= 0) {
        close(fd);
        setErrorText("Table \"%s\" exists", table);
        return -1;
    }
    // O_EXCL claims the name even if another process made the file after the check above. From
    // here on, each failure has to remove the definition again.
    fd = defPath.empty() ? -1 : open(defPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        setErrorText("Can't create table \"%s\"", table);
        return -1;
    }
    int count = 0;
    bool hasKey = false;
    // Starts at 1 for the active byte; each field then adds its length and a has-value byte. An
    // INT and a CHAR(10) give 1 + 5 + 11 = 17. The sum is 64 bits wide so that huge lengths cannot
    // wrap past the limit check.
    int64_t recordLen = 1;
    for (FieldDef *f = fields; f; f = f->next) {
        snprintf(f->table, sizeof f->table, "%s", table);
        count++;
        if (f->flags & FIELD_PRIMARY_KEY)
            hasKey = true;
        recordLen += static_cast<int64_t>(f->length) + 1;
    }
    if (count > MAX_FIELDS) {
        setErrorText("Too many fields in table (%d Max)", MAX_FIELDS);
        return refuseCreate(fd, defPath);
    }
    for (FieldDef *f = fields; f; f = f->next) {
        if (f->type == VALUE_CHAR && f->length < 1) {
            setErrorText("Bad length for field '%s'", f->name);
            return refuseCreate(fd, defPath);
        }
    }
    // Every row must fit the read-ahead window, or it could never be read.
    if (recordLen > READ_AHEAD_SIZE) {
        setErrorText("Row of table \"%s\" too long (%d bytes Max)", table, READ_AHEAD_SIZE);
        return refuseCreate(fd, defPath);
    }
    if (writeTableDef(fd, fields) < 0) {
        setErrorText("Error writing catalog");
        return refuseCreate(fd, defPath);
    }
    close(fd);
    if (hasKey) {
        // O_TRUNC empties a key file left under this name, whose records would otherwise name rows
        // of the new table.
        fd = open(keyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            removeFile(defPath);
            setErrorText("Creation of key table failed!");
            return -1;
        }
        close(fd);
    }
    // Holes left by an earlier table of this name would point into the new,
    // empty row file.
    removeFile(stkPath);
    removeFile(datPath);
    fd = open(datPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        removeFile(datPath);
        if (hasKey)
            removeFile(keyPath);
        removeFile(defPath);
        setErrorText("Error creating table file for \"%s\"", table);
        return -1;
    }
    close(fd);
    // A cache entry still held under this name would describe an earlier table, so it goes before
    // the client hears of success.
    clearCacheEntry(db, table);
    sendOk(sock);
    return 0;
}

int veskDrop(int sock, const char *table, const char *db) {
    VESK_TRACE("veskDrop()");
    // The cache entry is emptied before the files go, so that no later statement finds the dropped
    // table there.
    clearCacheEntry(db, table);
    std::string defPath = tableFilePath(table, db, "def");
    int fd = defPath.empty() ? -1 : open(defPath.c_str(), O_RDONLY);
    if (fd < 0) {
        setErrorText("Unknown table \"%s\"", table);
        return -1;
    }
    close(fd);
    // The definition goes first because CREATE and DROP judge by it whether the table exists. Row
    // and hole files that stay behind do no harm, as CREATE removes them itself.
    removeFile(defPath);
    removeFile(tableFilePath(table, db, "dat"));
    removeFile(tableFilePath(table, db, "stk"));
    removeFile(tableFilePath(table, db, "key"));
    sendOk(sock);
    return 0;
}

int veskInsert(int sock, const char *table, FieldDef *fields, const char *db) {
    VESK_TRACE("veskInsert()");
    CacheEntry *t = loadWritableTable(table, db);
    if (!t)
        return -1;
    int offsets[MAX_FIELDS];
    KeyDesc *key = nullptr;
    qualifyField(table, fields);
    if (setupFields(t, offsets, fields, &key) < 0)
        return -1;
    // Every missing value is named before any field listed twice.
    for (FieldDef *f = fields; f; f = f->next) {
        if (!f->value) {
            setErrorText("No value specified for field '%s'", f->name);
            return -1;
        }
    }
    // Compares each field with those after it, so a list a, b, a is refused when the first a meets
    // the last.
    for (FieldDef *f = fields; f; f = f->next) {
        for (FieldDef *g = f->next; g; g = g->next) {
            if (strcmp(f->name, g->name) == 0 && strcmp(f->table, g->table) == 0) {
                setErrorText("Field '%s' not unique", f->name);
                return -1;
            }
        }
    }
    // Forgets the read-ahead window, so that rows are read from the file and not from what an
    // earlier statement left in the buffer.
    initTable(t);
    // readKey returns the record number of an active equal key, or -1. This test and the null
    // check come before popBlankPos, so a refused row does not use up a hole.
    if (key && readKey(t, key) >= 0) {
        setErrorText("Non unique key value in field '%s'", key->name);
        return -1;
    }
    // Zeroing clears each has-value byte, so a field the statement leaves out is null when
    // checkNullFields looks. Row data starts at rowBuf + 1; writeRow sets the active byte in front
    // of it.
    memset(t->rowBuf, 0, static_cast<size_t>(t->rowLen) + 2);
    fillRow(t->rowBuf + 1, fields, offsets);
    if (checkNullFields(t, t->rowBuf + 1) < 0)
        return -1;
    // Popping also cuts the entry off the stack file, so the same hole is not handed out twice.
    // With no hole the result is -1 and the row is appended.
    int32_t row = popBlankPos(t);
    const bool append = row < 0;
    if (!append) {
        // A hole must be a deleted row of the file; anything else would
        // overwrite a live row.
        int active = 0;
        if (!readOneRow(t, &active, row) || active) {
            initTable(t);
            setErrorText("Hole stack of %s is damaged", table);
            return -1;
        }
        // The check above left the deleted record in the window, and writeRow does not refresh it;
        // a later read would still see the row as inactive.
        initTable(t);
    } else {
        // writeRow works out the same index for an append: with 17-byte records, a file of 51
        // bytes has rows 0 to 2, so the new row is 3. The result is -1 if the size cannot be read.
        row = rowCount(t); // where the append lands: the key record goes there too
    }
    // Null data tells writeRow that rowBuf already holds the row.
    if (row < 0 || writeRow(t, nullptr, append ? -1 : row) < 0) {
        setErrorText("Error on data write");
        return -1;
    }
    // The key record goes to its row's index, so that one failed write
    // cannot shift every later key off its row.
    if (key && writeKey(t, key, row) < 0)
        return -1;
    sendOk(sock);
    return 0;
}

int veskDelete(int sock, const char *table, Cond *conds, const char *db) {
    VESK_TRACE("veskDelete()");
    CacheEntry *t = loadWritableTable(table, db);
    if (!t)
        return -1;
    int offsets[MAX_FIELDS];
    KeyDesc *key = nullptr;
    qualifyConds(table, conds);
    if (setupConds(t, offsets, conds, &key) < 0)
        return -1;
    initTable(t);
    RowScan scan;
    beginRowScan(&scan, t, conds, key);
    int32_t row;
    while (nextMatchingRow(&scan, conds, offsets, &row)) {
        // The hole is pushed only once both active bytes are cleared, since veskInsert refuses a
        // hole that names an active row. A table without a key file passes deleteKey unchanged.
        if (deleteRow(t, row) < 0 || deleteKey(t, row) < 0)
            return -1;
        pushBlankPos(t, row);
    }
    // The loop ends the same way after the last row and after a failed condition; only this flag
    // tells them apart. Rows already deleted stay deleted.
    if (scan.failed)
        return -1;
    sendOk(sock);
    return 0;
}

int veskUpdate(int sock, const char *table, FieldDef *fields, Cond *conds, const char *db) {
    VESK_TRACE("veskUpdate()");
    CacheEntry *t = loadWritableTable(table, db);
    if (!t)
        return -1;
    int fieldOffsets[MAX_FIELDS];
    int condOffsets[MAX_FIELDS];
    KeyDesc *fieldKey = nullptr;
    KeyDesc *condKey = nullptr;
    qualifyField(table, fields);
    qualifyConds(table, conds);
    if (setupFields(t, fieldOffsets, fields, &fieldKey) < 0)
        return -1;
    if (setupConds(t, condOffsets, conds, &condKey) < 0)
        return -1;
    initTable(t);
    RowScan scan;
    beginRowScan(&scan, t, conds, condKey);
    int32_t row;
    while (unsigned char *data = nextMatchingRow(&scan, conds, condOffsets, &row)) {
        // The new values go straight into the read-ahead window, which is why each refusal below
        // drops the window before returning.
        updateValues(data, fields, fieldOffsets);
        if (checkNullFields(t, data) < 0) {
            initTable(t); // drop the refused copy from the window
            return -1;
        }
        if (fieldKey) {
            int32_t holder = readKey(t, fieldKey);
            // A row may keep its own key, but no other row's. Setting the key to 7 on rows 2 and 5
            // writes row 2, then fails at row 5 because row 2 holds 7; row 2 keeps its change.
            if (holder >= 0 && holder != row) {
                initTable(t);
                setErrorText("Non unique key value in field '%s'", fieldKey->name);
                return -1;
            }
        }
        // The row goes back to its own index, so it needs no hole, and its key record below stays
        // at the same number.
        if (writeRow(t, data, row) < 0) {
            setErrorText("Error on data write");
            return -1;
        }
        if (fieldKey && writeKey(t, fieldKey, row) < 0)
            return -1;
    }
    if (scan.failed)
        return -1;
    sendOk(sock);
    return 0;
}
