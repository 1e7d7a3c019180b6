// One join step: nested loops over two tables into a temporary table, with
// the side that its own conditions can filter driving the loops.
#include "veskdb_select.h"

#include <cstdio>
#include <cstring>

#include "debug.h"
#include "debug_malloc.h"

static const char veskUnit[] = "veskdb";

namespace {

// Copies of the statement's conditions for one step; the Values stay the
// statement's.
struct CondCopies {
    Cond *head = nullptr;
    Cond **tail = &head;
    bool incomplete = false; // a copy could not be made
    CondCopies() = default;
    CondCopies(const CondCopies &) = delete;
    CondCopies &operator=(const CondCopies &) = delete;
    ~CondCopies() {
        while (head) {
            Cond *next = head->next;
            VESK_FREE(head);
            head = next;
        }
    }
    void add(const Cond *c) {
        auto *copy = static_cast<Cond *>(VESK_MALLOC(sizeof(Cond)));
        if (!copy) {
            incomplete = true;
            return;
        }
        *copy = *c;
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
};

bool carriesTable(const CacheEntry *side, const char *table) {
    for (const FieldDef *f = side->def; f; f = f->next)
        if (strcmp(f->table, table) == 0)
            return true;
    return false;
}

bool hasField(CacheEntry *side, const Ident *id) {
    int offset;
    return findField(side, id->table, id->name, &offset) != nullptr;
}

// A literal condition can filter a cached side on its own; a temporary
// side's name is a generated one that no condition names.
bool filtersSide(const CacheEntry *side, const Cond *c) {
    return !side->isTemp && strcmp(side->table, c->table) == 0;
}

} // namespace

int canPrefilter(const Cond *sideList) {
    if (!sideList)
        return 0;
    for (const Cond *c = sideList; c; c = c->next)
        if (c->link == BOOL_OR)
            return 0;
    return 1;
}

void joinRowData(unsigned char *dst, const CacheEntry *outer, const unsigned char *outerRow,
                 const CacheEntry *inner, const unsigned char *innerRow) {
    memcpy(dst, outerRow, static_cast<size_t>(outer->rowLen));
    memcpy(dst + outer->rowLen, innerRow, static_cast<size_t>(inner->rowLen));
}

CacheEntry *joinTables(CacheEntry *first, CacheEntry *second, Cond *conds, int lastTable) {
    VESK_TRACE("joinTables()");
    bool anyOr = false;
    for (const Cond *c = conds; c; c = c->next)
        if (c->link == BOOL_OR)
            anyOr = true;

    CondCopies joinList, firstList, secondList;
    if (anyOr) {
        // An OR makes the list meaningful only as a whole: it is applied once,
        // when every table is present, and no side is filtered.
        if (lastTable)
            for (const Cond *c = conds; c; c = c->next)
                joinList.add(c);
    } else {
        for (const Cond *c = conds; c; c = c->next) {
            if (!carriesTable(first, c->table) && !carriesTable(second, c->table))
                continue;
            const Value *v = c->value;
            if (v && v->type == VALUE_IDENT) {
                // Waits for the step that brings the referenced field in.
                const Ident *id = v->val.identVal;
                if (id && (hasField(first, id) || hasField(second, id)))
                    joinList.add(c);
                continue;
            }
            joinList.add(c);
            if (filtersSide(first, c))
                firstList.add(c);
            if (filtersSide(second, c))
                secondList.add(c);
        }
    }
    if (joinList.incomplete || firstList.incomplete || secondList.incomplete) {
        setErrorText("Out of memory for the join conditions");
        return nullptr;
    }

    CacheEntry *outer = first;
    CacheEntry *inner = second;
    Cond *filter = nullptr;
    if (canPrefilter(firstList.head)) {
        filter = firstList.head;
    } else if (canPrefilter(secondList.head)) {
        outer = second;
        inner = first;
        filter = secondList.head;
    }
    int filterOffsets[MAX_FIELDS];
    KeyDesc *key = nullptr;
    if (filter && setupConds(outer, filterOffsets, filter, &key) < 0)
        return nullptr;

    StepTable joined(createTmpTable(outer, inner, nullptr));
    if (!joined)
        return nullptr;
    CacheEntry *out = joined.entry;
    snprintf(out->displayName, sizeof out->displayName, "'%s (%s+%s)'", out->table, first->table,
             second->table);
    int joinOffsets[MAX_FIELDS];
    if (setupConds(out, joinOffsets, joinList.head, &key) < 0)
        return nullptr;

    RowScan outerRows;
    beginRowScanFrom(&outerRows, outer, 0);
    int32_t o;
    while (unsigned char *outerRow = nextScanRow(&outerRows, &o)) {
        if (filter) {
            int m = matchRow(outer, outerRow, filter, filterOffsets);
            if (m < 0)
                return nullptr;
            if (m == 0)
                continue;
        }
        // Reading the inner table moves the window, which is the outer
        // table's own when a table is joined with itself.
        unsigned char *outerCopy = copyRow(outer, outerRow);
        if (!outerCopy)
            return nullptr;
        int failed = 0;
        RowScan innerRows;
        beginRowScanFrom(&innerRows, inner, 0);
        int32_t i;
        while (!failed) {
            unsigned char *innerRow = nextScanRow(&innerRows, &i);
            if (!innerRow)
                break;
            out->rowBuf[0] = 1;
            joinRowData(out->rowBuf + 1, outer, outerCopy, inner, innerRow);
            int m = matchRow(out, out->rowBuf + 1, joinList.head, joinOffsets);
            failed = m < 0 || (m > 0 && writeRow(out, nullptr, -1) < 0);
        }
        VESK_FREE(outerCopy);
        if (failed)
            return nullptr;
    }
    return joined.release();
}
