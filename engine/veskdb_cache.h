// The table cache: TABLE_CACHE_SIZE open tables found by name, aged on every
// miss and evicted oldest first, never while the running statement holds
// them; the temporary tables of a statement; and the rows a statement visits.
#pragma once

#include <cstdint>
#include <string>

#include "veskdb_file.h"

constexpr int TABLE_CACHE_SIZE = 8;

extern CacheEntry tableCache[TABLE_CACHE_SIZE];

// Cache entries.
CacheEntry *loadTableDef(const char *table, const char *db);
// loadTableDef for the running statement: the entry is pinned, so opening
// one more table cannot evict it, until releaseStatementTables.
CacheEntry *loadStatementTable(const char *table, const char *db);
// loadStatementTable for a statement that writes the table: refuses a keyed
// table whose key file is missing.
CacheEntry *loadWritableTable(const char *table, const char *db);
void freeCacheEntry(CacheEntry *entry);
void initTableCache();
void flushTableCache();
// Empties the cache entry of (db, table) when there is one; its index or -1.
int clearCacheEntry(const char *db, const char *table);

// Temporary tables.
CacheEntry *createTmpTable(CacheEntry *first, CacheEntry *second, FieldDef *fields);
void freeTmpTable(CacheEntry *entry);
// The private directory that holds the row files of temporary tables; empty
// until the first temporary table is made.
const std::string &tmpTableDir();

// Ends a statement's hold on its tables: unpins its cache entries and frees
// any temporary table it left behind.
void releaseStatementTables();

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
