// SELECT: the name checks, the selection that sends or stores rows, DISTINCT,
// ORDER BY and the join of FROM tables two at a time.
#pragma once

#include "veskdb_bind.h"
#include "veskdb_cache.h"
#include "veskdb_cond.h"

// The table a step reads: a cached table stays in the cache, a temporary one
// goes, with its row file, as soon as nothing needs it any more, on every
// path out of the statement.
struct StepTable {
    CacheEntry *entry = nullptr;
    StepTable() = default;
    explicit StepTable(CacheEntry *e) : entry(e) {}
    StepTable(const StepTable &) = delete;
    StepTable &operator=(const StepTable &) = delete;
    ~StepTable() { reset(nullptr); }
    void reset(CacheEntry *e) {
        if (entry && entry != e && entry->isTemp)
            freeTmpTable(entry);
        entry = e;
    }
    CacheEntry *release() {
        CacheEntry *e = entry;
        entry = nullptr;
        return e;
    }
    CacheEntry *operator->() const { return entry; }
    explicit operator bool() const { return entry != nullptr; }
};

// The SELECT statement for the client on sock: sends the result and returns
// 0, or returns -1 with errorBuffer set. With wildcard, each "*" of
// *selectList is expanded into the table's fields, and *selectList is then
// the expanded list, which the caller owns as it owned the one it gave.
// distinct drops the rows that repeat an earlier one.
int veskSelect(int sock, TableRef *tables, FieldDef **selectList, Cond *conds, OrderItem *order,
               const char *db, int wildcard, int distinct);

enum { SELECT_SEND = 1, SELECT_STORE = 2 };

// Binds fields (and conds) to table and either sends the result to the
// client on sock (SELECT_SEND) or appends the selected fields of each row to
// tmp (SELECT_STORE). 0, or -1 with errorBuffer set.
int doSelect(int sock, CacheEntry *table, TableRef *tables, FieldDef *fields, Cond *conds, int mode,
             CacheEntry *tmp);
// A new temporary table with the rows of source in the order of order; the
// passes use up the rows of source, a sort in memory leaves them. None with
// errorBuffer set.
CacheEntry *createSortedTable(CacheEntry *source, OrderItem *order);
// Deletes every active row that repeats an earlier one byte for byte.
int removeDuplicateRows(CacheEntry *table);
// A heap copy of one row's data (rowLen bytes), released with VESK_FREE.
unsigned char *copyRow(const CacheEntry *table, const unsigned char *row);

// One join step: every combination of an active row of first with one of
// second that satisfies the conditions that concern these two sides, as a
// temporary table owned by the caller. None with errorBuffer set.
CacheEntry *joinTables(CacheEntry *first, CacheEntry *second, Cond *conds, int lastTable);
// 1 when a side list can filter its side's rows before they are combined.
int canPrefilter(const Cond *sideList);
void joinRowData(unsigned char *dst, const CacheEntry *outer, const unsigned char *outerRow,
                 const CacheEntry *inner, const unsigned char *innerRow);
