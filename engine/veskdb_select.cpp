// SELECT: the name checks of the select list and the WHERE clause, the joins
// of the FROM tables, and the selection itself, directly to the client or
// through temporary tables for DISTINCT and ORDER BY.
#include "veskdb_select.h"

#include <cstdio>
#include <cstring>

#include "debug.h"
#include "debug_malloc.h"
#include "reply.h"
#include "veskdb_sort.h"

// Answers one SELECT from name check to last packet. veskSelect() takes its rows from one cached
// table or from a temporary table built by successive joins. A plain query goes straight through
// doSelect() to the client; DISTINCT or ORDER BY makes doSelect() store the rows first, and a
// second doSelect() sends them once duplicates are gone and the order is set. The values travel in
// the nodes of the field list, which extractValues() fills and the sending or storing step reads.
// Failures come back as -1 or a null table.
static const char veskUnit[] = "veskdb";

namespace {

// The comparison is exact, so a name that differs in case counts as another table.
bool inFrom(const TableRef *tables, const char *name) {
    for (; tables; tables = tables->next)
        if (strcmp(tables->name, name) == 0)
            return true;
    return false;
}

// In a join every name must say which FROM table it belongs to.
int checkJoinName(const TableRef *tables, const char *table, const char *name) {
    // The empty name is tested first, so the client hears of a missing qualifier and not of an
    // unselected table with no name.
    if (table[0] == '\0') {
        setErrorText("Unqualified field \"%s\" in join", name);
        return -1;
    }
    if (!inFrom(tables, table)) {
        setErrorText("Reference to un-selected table \"%s\"", table);
        return -1;
    }
    return 0;
}

// Runs before any table is opened, so a misnamed query costs no file access.
int checkSelectNames(TableRef *tables, FieldDef *fields, Cond *conds, OrderItem *order) {
    // With one table the lists are qualified before the comparison, which looks at the table name
    // of each field. ORDER BY names are not compared in either branch; setupOrder() binds them
    // when the sorted table is made.
    if (!tables->next) {
        qualifyField(tables->name, fields);
        qualifyConds(tables->name, conds);
        qualifyOrder(tables->name, order);
        for (const FieldDef *f = fields; f; f = f->next) {
            if (strcmp(f->table, tables->name) != 0) {
                setErrorText("Reference to un-selected table \"%s\"", f->table);
                return -1;
            }
        }
        return 0;
    }
    for (const FieldDef *f = fields; f; f = f->next)
        if (checkJoinName(tables, f->table, f->name) < 0)
            return -1;
    for (const Cond *c = conds; c; c = c->next) {
        if (checkJoinName(tables, c->table, c->name) < 0)
            return -1;
        const Value *v = c->value;
        // The right side of a condition needs the check only when it names a field, as in a.id =
        // b.id; a literal has no table.
        if (v && v->type == VALUE_IDENT && v->val.identVal &&
            checkJoinName(tables, v->val.identVal->table, v->val.identVal->name) < 0)
            return -1;
    }
    return 0;
}

// Joins the FROM tables left to right; the result holds every condition.
CacheEntry *joinFromTables(TableRef *tables, Cond *conds, const char *db) {
    CacheEntry *first = loadStatementTable(tables->name, db);
    if (!first)
        return nullptr;
    CacheEntry *second = loadStatementTable(tables->next->name, db);
    if (!second)
        return nullptr;
    initTable(first);
    initTable(second);
    StepTable result(joinTables(first, second, conds, tables->next->next == nullptr));
    if (!result)
        return nullptr;
    // Each step reads only its two sides: once joined, a cached table may be
    // evicted (a later step names it again and reloads it), so FROM may hold
    // more tables than the cache.
    first->pinned = 0;
    second->pinned = 0;
    for (TableRef *t = tables->next->next; t; t = t->next) {
        CacheEntry *next = loadStatementTable(t->name, db);
        if (!next)
            return nullptr;
        initTable(result.entry);
        initTable(next);
        CacheEntry *joined = joinTables(result.entry, next, conds, t->next == nullptr);
        if (!joined)
            return nullptr;
        next->pinned = 0;
        result.reset(joined);
    }
    // A field reference that no step could resolve names a field that none
    // of the FROM tables has; its condition would otherwise be dropped.
    for (const Cond *c = conds; c; c = c->next) {
        const Value *v = c->value;
        if (!v || v->type != VALUE_IDENT || !v->val.identVal)
            continue;
        const Ident *id = v->val.identVal;
        int offset;
        if (!findField(result.entry, id->table, id->name, &offset)) {
            setErrorText("Unknown field '%s.%s'", id->table, id->name);
            return nullptr;
        }
    }
    return result.release();
}

int sendFieldPackets(int sock, const TableRef *tables, const FieldDef *fields) {
    const char *table = tables->name;
    for (const FieldDef *f = fields; f; f = f->next)
        if (sendFieldPacket(sock, table, f) < 0)
            return -1;
    return 0;
}

// Returns -1 so that a caller can set the text and leave in one statement.
int lostClient() {
    setErrorText("Lost connection to client");
    return -1;
}

} // namespace

// Needed wherever a row must outlive the next readRow(), because the pointer that returns leads
// into a window that may be reloaded. The active byte is not part of the copy.
unsigned char *copyRow(const CacheEntry *table, const unsigned char *row) {
    auto *copy = static_cast<unsigned char *>(VESK_MALLOC(static_cast<size_t>(table->rowLen)));
    if (copy)
        memcpy(copy, row, static_cast<size_t>(table->rowLen));
    else
        setErrorText("Out of memory for a row copy");
    return copy;
}

int doSelect(int sock, CacheEntry *table, TableRef *tables, FieldDef *fields, Cond *conds, int mode,
             CacheEntry *tmp) {
    VESK_TRACE("doSelect()");
    int count = 0;
    for (const FieldDef *f = fields; f; f = f->next)
        count++;
    int offsets[MAX_FIELDS];
    int condOffsets[MAX_FIELDS];
    int tmpOffsets[MAX_FIELDS];
    KeyDesc *key = nullptr;
    if (setupFields(table, offsets, fields, &key) < 0)
        return -1;
    if (setupConds(table, condOffsets, conds, &key) < 0)
        return -1;
    if (mode == SELECT_STORE && setupFields(tmp, tmpOffsets, fields, nullptr) < 0)
        return -1;
    initTable(table);
    // The header goes out before any row is read: a row that fails later
    // leaves the client with the rows before it and then the error.
    if (mode == SELECT_SEND && sendResultHeader(sock, count) < 0)
        return lostClient();
    RowScan scan;
    beginRowScan(&scan, table, conds, key);
    // Like the row sending, the store step goes row by row, through Values,
    // whenever a debug word is on.
    if (mode == SELECT_STORE && !debugLevels) {
        int stored = storeRowsInMemory(&scan, conds, condOffsets, fields, offsets, tmp, tmpOffsets);
        if (stored != 0)
            return stored < 0 ? -1 : 0;
    }
    int32_t rowNumber;
    while (unsigned char *row = nextMatchingRow(&scan, conds, condOffsets, &rowNumber)) {
        if (mode == SELECT_SEND) {
            int sent = sendSelectedRow(sock, row, fields, offsets);
            if (sent == -1)
                return -1;
            if (sent < 0)
                return lostClient();
        } else {
            extractValues(row, fields, offsets);
            memset(tmp->rowBuf, 0, static_cast<size_t>(tmp->rowLen) + 1);
            fillRow(tmp->rowBuf + 1, fields, tmpOffsets);
            if (writeRow(tmp, nullptr, -1) < 0)
                return -1;
        }
    }
    if (scan.failed)
        return -1;
    if (mode == SELECT_SEND &&
        (sendEnd(sock) < 0 || sendFieldPackets(sock, tables, fields) < 0 || sendEnd(sock) < 0))
        return lostClient();
    return 0;
}

int removeDuplicateRows(CacheEntry *table) {
    int dropped = dropDuplicatesInMemory(table);
    if (dropped != 0)
        return dropped < 0 ? -1 : 0;
    initTable(table);
    const size_t len = static_cast<size_t>(table->rowLen);
    RowScan rows;
    beginRowScanFrom(&rows, table, 0);
    int32_t i;
    while (unsigned char *row = nextScanRow(&rows, &i)) {
        unsigned char *copy = copyRow(table, row);
        if (!copy)
            return -1;
        // An earlier row equal to this one would have deleted it already, so
        // only the rows after it can repeat it.
        RowScan later;
        beginRowScanFrom(&later, table, i + 1);
        int32_t j;
        while (unsigned char *other = nextScanRow(&later, &j)) {
            if (memcmp(copy, other, len) == 0 && deleteRow(table, j) < 0) {
                VESK_FREE(copy);
                return -1;
            }
        }
        VESK_FREE(copy);
    }
    return 0;
}

CacheEntry *createSortedTable(CacheEntry *source, OrderItem *order) {
    VESK_TRACE("createSortedTable()");
    StepTable sorted(createTmpTable(source, nullptr, nullptr));
    if (!sorted)
        return nullptr;
    snprintf(sorted->displayName, sizeof sorted->displayName, "'%s (ordered %s)'", sorted->table,
             source->table);
    initTable(source);
    int orderOffsets[MAX_FIELDS];
    int defOffsets[MAX_FIELDS];
    if (setupOrder(source, orderOffsets, order) < 0)
        return nullptr;
    if (setupFields(source, defOffsets, source->def, nullptr) < 0)
        return nullptr;
    int inMemory = sortRowsInMemory(source, sorted.entry, order, orderOffsets, defOffsets);
    if (inMemory != 0)
        return inMemory < 0 ? nullptr : sorted.release();
    const size_t len = static_cast<size_t>(source->rowLen);
    unsigned char *candidate = static_cast<unsigned char *>(VESK_MALLOC(len));
    if (!candidate) {
        setErrorText("Out of memory for a row copy");
        return nullptr;
    }
    // Each pass takes the last of the smallest rows left, so rows that
    // compare equal come out from the highest row number down.
    for (;;) {
        int32_t candidateRow = -1;
        RowScan rows;
        beginRowScanFrom(&rows, source, 0);
        int32_t r;
        while (unsigned char *row = nextScanRow(&rows, &r)) {
            if (candidateRow < 0 || compareRows(candidate, row, order, orderOffsets) >= 0) {
                memcpy(candidate, row, len);
                candidateRow = r;
            }
        }
        if (candidateRow < 0)
            break;
        extractValues(candidate, sorted->def, defOffsets);
        memset(sorted->rowBuf, 0, static_cast<size_t>(sorted->rowLen) + 1);
        fillRow(sorted->rowBuf + 1, sorted->def, defOffsets);
        int rc = writeRow(sorted.entry, nullptr, -1);
        if (rc == 0)
            rc = deleteRow(source, candidateRow);
        for (FieldDef *f = sorted->def; f; f = f->next) {
            freeValue(f->value);
            f->value = nullptr;
        }
        if (rc < 0) {
            VESK_FREE(candidate);
            return nullptr;
        }
    }
    VESK_FREE(candidate);
    return sorted.release();
}

int veskSelect(int sock, TableRef *tables, FieldDef **selectList, Cond *conds, OrderItem *order,
               const char *db, int wildcard, int distinct) {
    VESK_TRACE("veskSelect()");
    FieldDef *fields = *selectList;
    if (!tables) {
        setErrorText("No table selected");
        return -1;
    }
    if (checkSelectNames(tables, fields, conds, order) < 0)
        return -1;
    StepTable source;
    Cond *sourceConds = conds;
    if (!tables->next) {
        source.reset(loadStatementTable(tables->name, db));
    } else {
        // The joins have applied every condition already.
        source.reset(joinFromTables(tables, conds, db));
        sourceConds = nullptr;
    }
    if (!source)
        return -1;
    if (wildcard)
        *selectList = fields = expandWildcard(source.entry, fields);
    if (!distinct && !order)
        return doSelect(sock, source.entry, tables, fields, sourceConds, SELECT_SEND, nullptr);

    StepTable result(createTmpTable(source.entry, nullptr, fields));
    if (!result)
        return -1;
    snprintf(result->displayName, sizeof result->displayName, "'%s (stripped %s)'", result->table,
             source->table);
    if (doSelect(sock, source.entry, tables, fields, sourceConds, SELECT_STORE, result.entry) < 0)
        return -1;
    source.reset(nullptr);
    if (distinct && removeDuplicateRows(result.entry) < 0)
        return -1;
    if (order) {
        CacheEntry *sorted = createSortedTable(result.entry, order);
        if (!sorted)
            return -1;
        result.reset(sorted);
    }
    return doSelect(sock, result.entry, tables, fields, nullptr, SELECT_SEND, nullptr);
}
