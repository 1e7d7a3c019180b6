// Field binding and the row codec: names of the query lists resolved against
// a table definition, and Values moved into and out of row data.
#pragma once

#include "veskdb_file.h"

// Turns an int Value into the REAL Value of the same number, in place.
void intToReal(Value *v);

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

// formatPacket of the values extractValues would take from row (bound to
// offsets), read straight from the row data.
int formatRowData(char *buf, size_t size, const unsigned char *row, const FieldDef *fields,
                  const int *offsets);
// sendRow of one selected row. Without debug words its packet is made
// straight from the row data; under any debug word the row goes through the
// fields' Values (extractValues, then sendRow), so that the trace and the
// allocation lines show every row as they always have.
int sendSelectedRow(int sock, const unsigned char *row, FieldDef *fields, const int *offsets);
