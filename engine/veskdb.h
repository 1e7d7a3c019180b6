// Table storage and the statement operations: the table files and the table
// cache, field binding and the row codec, condition evaluation and ordering,
// and the statements that change a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "key_index.h"
#include "vesk_proc.h"

constexpr int TABLE_CACHE_SIZE = 8;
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

extern CacheEntry tableCache[TABLE_CACHE_SIZE];

// Cache and definitions.
// Turns an int Value into the REAL Value of the same number, in place.
void intToReal(Value *v);

CacheEntry *loadTableDef(const char *table, const char *db);
// loadTableDef for the running statement: the entry is pinned, so opening
// one more table cannot evict it, until releaseStatementTables.
CacheEntry *loadStatementTable(const char *table, const char *db);
// loadStatementTable for a statement that writes the table: refuses a keyed
// table whose key file is missing.
CacheEntry *loadWritableTable(const char *table, const char *db);
FieldDef *readTableDef(const char *table, const char *db, int *keyLen);
int rowLength(const CacheEntry *entry);
void freeTableDef(FieldDef *def);
void freeCacheEntry(CacheEntry *entry);
void initTableCache();
void flushTableCache();
// Empties the cache entry of (db, table) when there is one; its index or -1.
int clearCacheEntry(const char *db, const char *table);
// Writes the definition records of a column list to fd; -1 when a write fails.
int writeTableDef(int fd, const FieldDef *fields);
int openDataFile(const char *table, const char *db);
int openKeyFile(const char *table, const char *db);
int openStackFile(const char *table, const char *db);
// The path of one of a table's files ("def", "dat", "key", "stk"); empty when
// the names cannot form a path inside the database directory.
std::string tableFilePath(const char *table, const char *db, const char *ext);

// Rows.
int initTable(CacheEntry *entry);
unsigned char *readRow(CacheEntry *entry, int *active, int32_t row);
// readRow of one row known by its key or its hole: the window then holds its
// record alone, so the read costs the same at any table size.
unsigned char *readOneRow(CacheEntry *entry, int *active, int32_t row);
int writeRow(CacheEntry *entry, const unsigned char *data, int32_t row);
int deleteRow(CacheEntry *entry, int32_t row);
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

// Temporary tables.
CacheEntry *createTmpTable(CacheEntry *first, CacheEntry *second, FieldDef *fields);
void freeTmpTable(CacheEntry *entry);
// Writes count whole records (active byte, then the row data) from row on,
// or after the last record for row -1, in one piece. 0, or -1 with
// errorBuffer set.
int writeRecords(CacheEntry *entry, const unsigned char *records, int32_t count, int32_t row);
// The private directory that holds the row files of temporary tables; empty
// until the first temporary table is made.
const std::string &tmpTableDir();

// Ends a statement's hold on its tables: unpins its cache entries and frees
// any temporary table it left behind.
void releaseStatementTables();
void clearSelectFlags();

// The rows a statement visits: every row by a scan, or the one row that the
// key file names when the WHERE clause is a single equality on the key.
struct RowScan {
    CacheEntry *table;
    int32_t next;
    int32_t keyRow;
    int byKey;
    int done;
    int failed; // a condition could not be evaluated (nextMatchingRow)
};
void beginRowScan(RowScan *scan, CacheEntry *table, Cond *conds, KeyDesc *condKey);
// Every active row of table from row first on, by a scan.
void beginRowScanFrom(RowScan *scan, CacheEntry *table, int32_t first);
// The next active row's data, its number in *row; none at the end.
unsigned char *nextScanRow(RowScan *scan, int32_t *row);
// nextScanRow of the rows that satisfy conds (bound to offsets; every
// condition is evaluated, as matchRow does). None at the end, or with
// scan->failed set and errorBuffer holding why a condition failed.
unsigned char *nextMatchingRow(RowScan *scan, Cond *conds, const int *offsets, int32_t *row);

// Field binding and the row codec.
// The first definition field with that table part and name (exact), and its
// row offset; none when the table has no such field.
FieldDef *findField(CacheEntry *table, const char *tablePart, const char *name, int *offset);
void qualifyField(const char *table, FieldDef *fields);
void qualifyConds(const char *table, Cond *conds);
void qualifyOrder(const char *table, OrderItem *order);
int setupFields(CacheEntry *table, int *offsets, FieldDef *fields, KeyDesc **key);
int setupConds(CacheEntry *table, int *offsets, Cond *conds, KeyDesc **key);
int setupOrder(CacheEntry *table, int *offsets, OrderItem *order);
FieldDef *expandWildcard(CacheEntry *table, FieldDef *fields);
void fillRow(unsigned char *row, FieldDef *fields, const int *offsets);
void updateValues(unsigned char *row, FieldDef *fields, const int *offsets);
void extractValues(const unsigned char *row, FieldDef *fields, const int *offsets);
int checkNullFields(CacheEntry *table, const unsigned char *row);
// Value bytes of one field (no has-value byte): an INT or REAL in 4 or 8
// little-endian bytes, a text cut to length. The bytes are not cleared first.
void putFieldValue(unsigned char *dst, const Value *value, int length);
int32_t getFieldInt(const unsigned char *src);
double getFieldReal(const unsigned char *src);

// Conditions and ordering.
int matchRow(CacheEntry *table, const unsigned char *row, Cond *conds, const int *offsets);
int compareRows(const unsigned char *a, const unsigned char *b, OrderItem *order,
                const int *offsets);
int likeMatch(const unsigned char *field, const char *pattern, int length);
int compareInt(int32_t a, int32_t b, int op);
int compareChar(const unsigned char *field, const char *text, int op, int length);
int compareReal(double a, double b, int op);
void flagLikeError(const char *message);

// Statements, for the client on sock: a statement that succeeds has sent
// its replies there; one that fails returns -1 with errorBuffer set, and the
// dispatch sends the error.
int veskCreate(int sock, const char *table, FieldDef *fields, const char *db);
int veskDrop(int sock, const char *table, const char *db);
int veskInsert(int sock, const char *table, FieldDef *fields, const char *db);
int veskDelete(int sock, const char *table, Cond *conds, const char *db);
int veskUpdate(int sock, const char *table, FieldDef *fields, Cond *conds, const char *db);
int veskSelect(int sock, TableRef *tables, FieldDef *fields, Cond *conds, OrderItem *order,
               const char *db);
