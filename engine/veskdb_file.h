// The table files of a database: where they lie, how each record is laid out,
// and the reads and writes of one open table's rows, keys and holes. The
// cache that holds the open tables is veskdb_cache.h.
//
// A table t of database d is four files under homeDir/veskdb/d/. Every
// integer is 4 bytes little-endian two's complement, every real an 8-byte
// little-endian IEEE 754 double; no file has a header, a magic number or a
// version.
//
// t.def, the definition: one 64-byte record per field, in column order; at
// most MAX_FIELDS are read.
//   offset size  meaning
//        0   20  table name, NUL-terminated, NUL-padded
//       20   20  field name, the same way
//       40    4  value slot: written 0, never read
//       44    4  type: 1 INT, 2 CHAR, 3 REAL
//       48    4  length: 4 INT, 8 REAL, n of CHAR(n)
//       52    4  reserved, 0
//       56    4  flags: bit 0 NOT NULL, bit 1 PRIMARY KEY (a key has both)
//       60    4  link: 0 in the last record, 1 in every other
//
// t.dat, the rows: row n is the record at n * (rowLen + 1), where rowLen is
// the sum of (length + 1) over the fields.
//   offset size    meaning
//        0    1    active: 1 in use, 0 deleted (a hole)
//        1 rowLen  the field slots in column order
// A field slot is length + 1 bytes: a has-value byte (0 NULL, and then the
// slot is all zero), then an INT in 4 bytes, a REAL in 8, or a CHAR(n) text
// NUL-padded to n bytes, with no NUL when it fills them.
//
// t.key, only for a table with a PRIMARY KEY field: record n belongs to
// row n and lies at n * (keyLen + 1), keyLen the key field's length.
//   offset size    meaning
//        0    1    active: 1 in use, 0 deleted
//        1 keyLen  the key value, encoded as in its row slot (no has-value
//                  byte: a key is never NULL)
//
// t.stk, the hole stack: the numbers of deleted rows, newest last.
//   offset size  meaning
//    4 * i    4  row number of the i-th hole still free
// A push appends; a pop takes the last number and cuts the file by 4 bytes.
//
// A temporary table's row file has the .dat layout for its own rowLen and
// no other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_env.h"
#include "field_value.h"
#include "key_index.h"
#include "query.h"

constexpr int MAX_FIELDS = 40;
constexpr int READ_AHEAD_SIZE = 262144;
constexpr int DEF_RECORD_LEN = 64;
constexpr int DEF_READ_LEN = MAX_FIELDS * DEF_RECORD_LEN;
constexpr int CACHE_NAME_LEN = 20; // db and table of an entry: 20 characters and a NUL
constexpr int DISPLAY_NAME_LEN = 82;

// One open table: a cached table of a database, or a temporary table that
// lives outside the cache. A descriptor that is not open is -1.
struct CacheEntry {
    char db[CACHE_NAME_LEN + 1];
    char table[CACHE_NAME_LEN + 1];
    char displayName[DISPLAY_NAME_LEN];
    unsigned char *rowBuf; // active byte, then the row being written
    unsigned char *keyBuf; // active byte, then the key being written or sought
    int32_t age;           // 0 free; else how long ago it was used
    int32_t stackFd = -1;
    int32_t dataFd = -1;
    int32_t keyFd = -1;
    int32_t rowLen;
    int32_t keyLen;
    int32_t isTemp;
    FieldDef *def;
    unsigned char readBuf[READ_AHEAD_SIZE];
    int32_t firstRow = -1;
    int32_t lastRow = -1;
    int32_t windowAtEnd = 0; // the window's read came short: the file ends at lastRow
    // Set while the running statement holds the entry, so that opening one
    // more table cannot evict a table the statement is still reading.
    int32_t pinned;
    // The definition names a key but the key file is gone: the table reads
    // as keyless, and no statement may write it (its keys could not be kept).
    int32_t keyLost;
    // The key file in memory, made by the first key lookup after the load;
    // none before it, and none when it could not be made whole
    // (keyIndexFailed), in which case every lookup scans the file.
    KeyIndex *keyIndex = nullptr;
    int32_t keyIndexFailed;
};

// The primary key being sought or written: the key field of a field list
// (field instance) or of a condition (condition instance).
struct KeyDesc {
    FieldDef *field; // the list entry; none in the condition instance
    char name[NAME_LEN];
    Value *value;
    int type;
    int length;
    int op;
};

// Paths and descriptors.
// The path of one of a table's files ("def", "dat", "key", "stk"); empty when
// the names cannot form a path inside the database directory.
std::string tableFilePath(const char *table, const char *db, const char *ext);
int openDataFile(const char *table, const char *db);
int openKeyFile(const char *table, const char *db);
int openStackFile(const char *table, const char *db);

// Definitions.
FieldDef *readTableDef(const char *table, const char *db, int *keyLen);
// Writes the definition records of a column list to fd; -1 when a write fails.
int writeTableDef(int fd, const FieldDef *fields);
void freeTableDef(FieldDef *def);
int rowLength(const CacheEntry *entry);
// A name into a fixed field of size bytes, cut to size - 1 and NUL-padded.
void copyName(char *dst, size_t size, const char *src);

// Rows.
int initTable(CacheEntry *entry);
unsigned char *readRow(CacheEntry *entry, int *active, int32_t row);
// readRow of one row known by its key or its hole: the window then holds its
// record alone, so the read costs the same at any table size.
unsigned char *readOneRow(CacheEntry *entry, int *active, int32_t row);
int writeRow(CacheEntry *entry, const unsigned char *data, int32_t row);
int deleteRow(CacheEntry *entry, int32_t row);
// Writes count whole records (active byte, then the row data) from row on,
// or after the last record for row -1, in one piece. 0, or -1 with
// errorBuffer set.
int writeRecords(CacheEntry *entry, const unsigned char *records, int32_t count, int32_t row);
// Number of whole records in the row file; -1 when it cannot be examined.
int32_t rowCount(const CacheEntry *entry);

// Primary keys.
void setupKey(CacheEntry *entry, const KeyDesc *key);
// The lowest active key record holding key's value, or -1: from the table's
// key index, which the first lookup after a load makes, or by a scan of the
// key file where there is no index.
int32_t readKey(CacheEntry *entry, const KeyDesc *key);
int writeKey(CacheEntry *entry, const KeyDesc *key, int32_t record);
int deleteKey(CacheEntry *entry, int32_t record);

// Holes.
int32_t popBlankPos(CacheEntry *entry);
int pushBlankPos(CacheEntry *entry, int32_t row);
