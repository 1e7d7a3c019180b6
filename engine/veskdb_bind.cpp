// Field binding and the row codec: names of the query lists resolved against
// a table definition, and Values moved into and out of row data.
#include "veskdb_bind.h"

#include <cstdio>
#include <cstring>

#include "debug.h"
#include "debug_malloc.h"
#include "packet_io.h"
#include "reply.h"

// Turns the names in a statement's field, condition and order lists into byte offsets within a
// table's row, then moves values through those offsets. Names first get a table part and wildcards
// are expanded; the setup functions then look each name up, fill an offsets array parallel to the
// list and copy type and length into its entries. The functions that read and write rows walk list
// and offsets in step, so a list must keep its order and length after binding. Primary key columns
// met while binding are reported through two shared descriptors.
static const char veskUnit[] = "veskdb";

namespace {

// Fields and conditions have a descriptor each, so a statement can hold both at once. The setup
// functions hand out pointers to these, and the next binding of the same kind that meets a key
// overwrites the contents.
KeyDesc fieldKey;
KeyDesc condKey;

template <typename T> int listLength(const T *list) {
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

// Marks the slots about to be filled, and the one after them, as unbound.
void clearOffsets(int *offsets, int count) {
    for (int i = 0; i < count; i++)
        offsets[i] = -1;
    // With 40 names an array of MAX_FIELDS slots is full, and there is no following slot to mark.
    if (count < MAX_FIELDS)
        offsets[count] = -1;
}

void fillKeyDesc(KeyDesc *key, FieldDef *entry, const FieldDef *field, Value *value, int op) {
    key->field = entry;
    snprintf(key->name, sizeof key->name, "%s", field->name);
    key->value = value;
    key->type = field->type;
    key->length = field->length;
    key->op = op;
}

// A literal must fit its field; an int given to a REAL field becomes a double.
bool literalFits(const FieldDef *field, Value *v) {
    // Null fits every type here; NOT NULL is judged later from the row bytes by checkNullFields.
    if (!v || v->nullFlag)
        return true;
    switch (field->type) {
    case VALUE_INT:
        return v->type == VALUE_INT;
    case VALUE_CHAR:
        return v->type == VALUE_CHAR;
    case VALUE_REAL:
        // Widening goes one way only: 2 is accepted for a REAL field as 2.0, but 2.0 is refused
        // for an INT field.
        if (v->type == VALUE_INT) {
            intToReal(v);
        }
        return v->type == VALUE_REAL;
    default:
        return false;
    }
}

} // namespace

void intToReal(Value *v) {
    // A clamped Value takes its number from literalReal instead of intVal. The Value must still be
    // an int on entry, so callers test the type before converting.
    double d = v->clamped ? v->literalReal : v->val.intVal;
    v->val.realVal = d;
    v->type = VALUE_REAL;
}

// Each field takes one has-value byte plus its length, so lengths 4, 10 and 8 give offsets 0, 5
// and 16. An empty tablePart matches only a definition field whose own table part is empty, which
// is why names are qualified first. On a miss *offset is left untouched.
FieldDef *findField(CacheEntry *table, const char *tablePart, const char *name, int *offset) {
    int off = 0;
    for (FieldDef *d = table->def; d; d = d->next) {
        if (strcmp(d->name, name) == 0 && strcmp(d->table, tablePart) == 0) {
            *offset = off;
            return d;
        }
        off += d->length + 1;
    }
    return nullptr;
}

// Only empty table parts are filled in; a table named in the query stays, and a wrong one surfaces
// later as an unknown field.
void qualifyField(const char *table, FieldDef *fields) {
    VESK_TRACE("qualifyField()");
    for (; fields; fields = fields->next)
        if (fields->table[0] == '\0')
            snprintf(fields->table, sizeof fields->table, "%s", table);
}

void qualifyConds(const char *table, Cond *conds) {
    VESK_TRACE("qualifyConds()");
    for (; conds; conds = conds->next)
        if (conds->table[0] == '\0')
            snprintf(conds->table, sizeof conds->table, "%s", table);
}

void qualifyOrder(const char *table, OrderItem *order) {
    VESK_TRACE("qualifyOrder()");
    for (; order; order = order->next)
        if (order->table[0] == '\0')
            snprintf(order->table, sizeof order->table, "%s", table);
}

// Binding stops at the first error, leaving earlier entries already bound and possibly converted
// to REAL, so the list is not usable after -1.
int setupFields(CacheEntry *table, int *offsets, FieldDef *fields, KeyDesc **key) {
    VESK_TRACE("setupFields()");
    if (key)
        *key = nullptr;
    int count = listLength(fields);
    if (count > MAX_FIELDS) {
        setErrorText("Too many fileds in query");
        return -1;
    }
    clearOffsets(offsets, count);
    int i = 0;
    for (FieldDef *e = fields; e; e = e->next, i++) {
        FieldDef *d = findField(table, e->table, e->name, &offsets[i]);
        if (!d) {
            setErrorText("Unknown field \"%s.%s\"", e->table, e->name);
            return -1;
        }
        // With type and length copied into the entry, the row functions need only the list and its
        // offsets, not the definition.
        e->type = d->type;
        e->length = d->length;
        e->flags = d->flags;
        // The descriptor refers to the entry's own Value, so the int-to-real
        // conversion below reaches the key too.
        if ((d->flags & FIELD_PRIMARY_KEY) && key) {
            fillKeyDesc(&fieldKey, e, d, e->value, 0);
            *key = &fieldKey;
        }
        if (!literalFits(d, e->value)) {
            setErrorText("Literal value for '%s' does not match field type!", e->name);
            return -1;
        }
    }
    return 0;
}

int setupConds(CacheEntry *table, int *offsets, Cond *conds, KeyDesc **key) {
    VESK_TRACE("setupConds()");
    if (key)
        *key = nullptr;
    int count = listLength(conds);
    if (count > MAX_FIELDS) {
        setErrorText("Too many fields in condition");
        return -1;
    }
    clearOffsets(offsets, count);
    int i = 0;
    for (Cond *c = conds; c; c = c->next, i++) {
        FieldDef *d = findField(table, c->table, c->name, &offsets[i]);
        if (!d) {
            setErrorText("Unknown field in where clause \"%s\"", c->name);
            return -1;
        }
        c->type = d->type;
        c->length = d->length;
        // With several conditions on the key the last one wins, which does no harm: keyPathUsable
        // accepts the descriptor only when the list holds a single condition.
        if ((d->flags & FIELD_PRIMARY_KEY) && key) {
            fillKeyDesc(&condKey, nullptr, d, c->value, c->op);
            *key = &condKey;
        }
    }
    return 0;
}

int setupOrder(CacheEntry *table, int *offsets, OrderItem *order) {
    VESK_TRACE("setupOrder()");
    int count = listLength(order);
    if (count > MAX_FIELDS) {
        setErrorText("Too many fields in order specification");
        return -1;
    }
    clearOffsets(offsets, count);
    int i = 0;
    for (OrderItem *o = order; o; o = o->next, i++) {
        FieldDef *d = findField(table, o->table, o->name, &offsets[i]);
        if (!d) {
            setErrorText("Unknown field in order clause \"%s\"", o->name);
            return -1;
        }
        o->type = d->type;
        o->length = d->length;
    }
    return 0;
}

// For a table with columns x and y, the list a, *, b becomes a, x, y, b. The head itself may be
// replaced, so the caller must go on with the returned pointer. New entries receive only their
// names here; setupFields supplies type and length.
FieldDef *expandWildcard(CacheEntry *table, FieldDef *fields) {
    VESK_TRACE("expandWildcard()");
    FieldDef **link = &fields;
    while (*link) {
        FieldDef *star = *link;
        if (strcmp(star->name, "*") != 0) {
            link = &star->next;
            continue;
        }
        // Saved before the loop, because the star is freed once the new entries are linked to what
        // followed it.
        FieldDef *rest = star->next;
        for (const FieldDef *d = table->def; d; d = d->next) {
            auto *f = static_cast<FieldDef *>(VESK_MALLOC(sizeof(FieldDef)));
            snprintf(f->table, sizeof f->table, "%s", d->table);
            snprintf(f->name, sizeof f->name, "%s", d->name);
            *link = f;
            link = &f->next;
        }
        *link = rest;
        freeValue(star->value);
        VESK_FREE(star);
    }
    return fields;
}

// Null and absent values are skipped without touching their slots, so the row must arrive zeroed
// for them to read as null.
void fillRow(unsigned char *row, FieldDef *fields, const int *offsets) {
    VESK_TRACE("fillRow()");
    int i = 0;
    for (FieldDef *e = fields; e; e = e->next, i++) {
        if (!e->value || e->value->nullFlag)
            continue;
        row[offsets[i]] = 1;
        putFieldValue(row + offsets[i] + 1, e->value, e->length);
    }
}

void updateValues(unsigned char *row, FieldDef *fields, const int *offsets) {
    VESK_TRACE("updateValues()");
    int i = 0;
    for (FieldDef *e = fields; e; e = e->next, i++) {
        // A field without a Value keeps what the row already holds, unlike an explicit null, which
        // clears the slot.
        if (!e->value)
            continue;
        unsigned char *slot = row + offsets[i];
        // Text is cleared first because a shorter one does not overwrite the whole slot: "Al"
        // written over "Jonathan" could leave "nathan" behind. Numbers replace all their bytes.
        if (e->value->nullFlag || e->type == VALUE_CHAR)
            memset(slot, 0, static_cast<size_t>(e->length) + 1);
        if (e->value->nullFlag)
            continue;
        slot[0] = 1;
        putFieldValue(slot + 1, e->value, e->length);
    }
}

// Replaces the Value of each entry, freeing the one from the previous row, so no pointer to an old
// Value may be kept across rows.
void extractValues(const unsigned char *row, FieldDef *fields, const int *offsets) {
    VESK_TRACE("extractValues()");
    int i = 0;
    for (FieldDef *e = fields; e; e = e->next, i++) {
        freeValue(e->value);
        const unsigned char *slot = row + offsets[i];
        e->value = slot[0] ? fillValue(slot + 1, e->type, e->length) : nullValue();
    }
}

// Walks the definition rather than the statement's list, so a NOT NULL column the statement never
// mentioned is caught too.
int checkNullFields(CacheEntry *table, const unsigned char *row) {
    VESK_TRACE("checkNullFields()");
    int off = 0;
    for (const FieldDef *d = table->def; d; d = d->next) {
        if ((d->flags & FIELD_NOT_NULL) && row[off] == 0) {
            setErrorText("Field \"%s\" cannot be null", d->name);
            return -1;
        }
        off += d->length + 1;
    }
    return 0;
}

int formatRowData(char *buf, size_t size, const unsigned char *row, const FieldDef *fields,
                  const int *offsets) {
    // Output is appended to the text already in buf, which must therefore be terminated before the
    // call.
    size_t len = strnlen(buf, size);
    int i = 0;
    for (const FieldDef *f = fields; f; f = f->next, i++) {
        const unsigned char *slot = row + offsets[i];
        FieldText t;
        if (slot[0]) {
            if (f->type == VALUE_INT)
                t.setInt(getFieldInt(slot + 1));
            else if (f->type == VALUE_REAL)
                t.setReal(getFieldReal(slot + 1));
            else if (f->type == VALUE_CHAR)
                t.setChars(reinterpret_cast<const char *>(slot + 1), f->length);
        }
        // A null field is appended as an unset FieldText, so later columns keep their positions.
        if (appendFieldText(buf, len, size, t) < 0)
            return -1;
    }
    return endRow(buf, len, size);
}

int sendSelectedRow(int sock, const unsigned char *row, FieldDef *fields, const int *offsets) {
    if (debugLevels) {
        extractValues(row, fields, offsets);
        return sendRow(sock, fields);
    }
    // Empties the shared buffer, since formatRowData would otherwise append to the previous
    // packet. On this path -1 means the row could not be formatted and -2 that sending failed.
    packetBuf[0] = '\0';
    if (formatRowData(packetBuf, MAX_PACKET_LEN + 1, row, fields, offsets) < 0)
        return -1;
    return sendBuffered(sock) < 0 ? -2 : 0;
}
