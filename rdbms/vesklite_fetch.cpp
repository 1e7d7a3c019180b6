// Column descriptors of a cursor's result, the describe-mode columns, and
// the rows handed out one at a time.
#include "vesklite.h"

#include "errstdou.h"
#include "libvesk.h"
#include "symbol.h"

#include <cstdio>

namespace {

constexpr int ENGINE_INT = 1;
constexpr int ENGINE_CHAR = 2;
constexpr int ENGINE_REAL = 3;
constexpr int GATEWAY_CHAR = 4;

struct DescribeColumn {
    const char *name;
    int width;
};

// The order is the row layout: describe_mode_fetch fills describe_values by the same index, so a
// column added or moved here needs the matching change there.
constexpr int DESCRIBE_COLUMNS = 7;
const DescribeColumn describe_columns[DESCRIBE_COLUMNS] = {
    {"name", 30}, {"coltype", 8},   {"collength", 8}, {"nullable", 2},
    {"scale", 2}, {"precision", 2}, {"primary", 2},
};

// One set for the process: a describe-mode fetch on any cursor rewrites them.
char describe_values[DESCRIBE_COLUMNS][FIELD_NAME_MAX + 2];

char empty_value[1] = "";

// Replaces the descriptor array, so pointers into the old one die here. The extra entry past the
// last column is left unfilled by both describe functions; forget_values walks until it meets type
// 0 and has no other bound.
FieldDesc *new_desc(SqlCursor *c, int columns) {
    efree(c->desc);
    c->desc = static_cast<FieldDesc *>(emalloc(int(sizeof(FieldDesc)) * (columns + 1)));
    return c->desc;
}

// describe_mode_fetch repeats 11 and 19 as its precision texts, so both places must change
// together. A char field or one of unknown type takes the length the engine reports.
int display_width(const veskField *f) {
    switch (f->type) {
    case ENGINE_INT:
        return 11;
    case ENGINE_REAL:
        return 19;
    default:
        return f->length;
    }
}

const char *type_name(int engine_type) {
    switch (engine_type) {
    case ENGINE_INT:
        return "int";
    case ENGINE_CHAR:
        return "char";
    case ENGINE_REAL:
        return "real";
    default:
        return "Unknown";
    }
}

} // namespace

// The two numberings overlap, so a mapped value must not be mapped again: engine 1 becomes 6, but
// engine 3 becomes 1. An unknown type is reported and passed through unchanged.
int sql_map_type(int engine_type) {
    switch (engine_type) {
    case ENGINE_INT:
        return 6;
    case ENGINE_CHAR:
        return GATEWAY_CHAR;
    case ENGINE_REAL:
        return 1;
    default:
        report_message("sql_map_type", "Unknown Vesk data type: %d", engine_type);
        return engine_type;
    }
}

void forget_values(SqlCursor *c) {
    for (FieldDesc *d = c->desc; d != nullptr && d->type != 0; d++)
        d->value = nullptr;
}

// Must run before the rows are fetched, since both fetch functions write into the descriptors
// allocated here. FI is cut to what the result really has: FI 5 with 3 fields gives 3, and a
// negative FI or no result gives 0.
void LocDbDescribe(SqlCursor *c) {
    if (in_describe_mode(c)) {
        describe_mode_fields(c);
        return;
    }
    veskResult *r = loc_results[c->CU];
    // FI and desc always agree, so a fetch never writes past the array.
    int columns = r == nullptr || c->FI < 0 ? 0 : c->FI;
    if (r != nullptr && columns > r->numFields)
        columns = r->numFields;
    c->FI = columns;
    FieldDesc *desc = new_desc(c, columns);
    if (r == nullptr)
        return;
    // Rewinds the field position, so that descriptor i belongs to field i whatever was read from
    // the result before.
    veskFieldSeek(r, 0);
    for (int i = 0; i < columns; i++) {
        const veskField *f = veskFetchField(r);
        if (f == nullptr)
            break;
        FieldDesc &d = desc[i];
        snprintf(d.name, sizeof d.name, "%.*s", FIELD_NAME_MAX, f->name ? f->name : "");
        d.width = display_width(f);
        d.scale = f->type == ENGINE_REAL ? 4 : 0;
        d.type = sql_map_type(f->type);
        d.length = d.width;
        d.flag = 0;
    }
}

void describe_mode_fields(SqlCursor *c) {
    c->FI = DESCRIBE_COLUMNS;
    FieldDesc *desc = new_desc(c, DESCRIBE_COLUMNS);
    for (int i = 0; i < DESCRIBE_COLUMNS; i++) {
        snprintf(desc[i].name, sizeof desc[i].name, "%s", describe_columns[i].name);
        desc[i].type = GATEWAY_CHAR;
        desc[i].width = describe_columns[i].width;
    }
}

int LocDbFetch(SqlCursor *c) {
    if (in_describe_mode(c))
        return describe_mode_fetch(c);
    // Only the last command's own result is handed out: after a failure the
    // slot still holds an older one.
    veskResult *r = c->AC == AC_RESULT ? loc_results[c->CU] : nullptr;
    if (r == nullptr || r->rowCursor == nullptr) {
        c->SQLERR = SQL_NOT_FOUND;
        return c->SQLERR;
    }
    // Width is that of the row about to be handed out, so it is read before veskFetchRow. If FI is
    // 5 and the width 3, columns 3 and 4 get the shared empty_value instead of reading past the
    // row.
    int width = r->rowCursor->width;
    veskFieldSeek(r, 0);
    char **row = veskFetchRow(r);
    for (int i = 0; i < c->FI; i++) {
        veskFetchField(r);
        c->desc[i].value = i < width ? row[i] : empty_value;
    }
    // Success does not set SQLERR here; the value it already had is returned.
    return c->SQLERR;
}

// Turns one field of the result into one row: each call takes the next field, so the result's own
// field position is the row counter, and running out of fields ends the rows. The FI check refuses
// a cursor whose descriptors were not laid out by describe_mode_fields.
int describe_mode_fetch(SqlCursor *c) {
    veskResult *r = loc_results[c->CU];
    const veskField *f = r != nullptr ? veskFetchField(r) : nullptr;
    if (f == nullptr || c->FI != DESCRIBE_COLUMNS) {
        c->SQLERR = SQL_NOT_FOUND;
        return c->SQLERR;
    }
    bool is_int = f->type == ENGINE_INT, is_real = f->type == ENGINE_REAL;
    // Cut to 29 characters, which with the terminator fills the column's width of 30.
    snprintf(describe_values[0], sizeof describe_values[0], "%-.29s", f->name ? f->name : "");
    snprintf(describe_values[1], sizeof describe_values[1], "%s", type_name(f->type));
    snprintf(describe_values[2], sizeof describe_values[2], "%-6d", f->length);
    snprintf(describe_values[3], sizeof describe_values[3], "%s",
             f->flags & VESK_FIELD_NOT_NULL ? "N" : "Y");
    snprintf(describe_values[4], sizeof describe_values[4], "%s",
             is_int    ? "0"
             : is_real ? "4"
                       : "");
    snprintf(describe_values[5], sizeof describe_values[5], "%s",
             is_int    ? "11"
             : is_real ? "19"
                       : "");
    snprintf(describe_values[6], sizeof describe_values[6], "%s",
             f->flags & VESK_FIELD_PRIMARY_KEY ? "Y" : "N");
    for (int i = 0; i < DESCRIBE_COLUMNS; i++)
        c->desc[i].value = describe_values[i];
    c->SQLERR = 0;
    return c->SQLERR;
}
