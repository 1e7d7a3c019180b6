// Table storage and the statement operations. This header holds what the
// server loop and the query dispatch call; the storage layer's own records
// (CacheEntry, KeyDesc, the row and key operations) are declared beside them
// by their unit.
#pragma once

#include "vesk_proc.h"

int veskInit(const char *db);
int veskCreate(const char *table, FieldDef *fields, const char *db);
int veskDrop(const char *table, const char *db);
int veskInsert(const char *table, FieldDef *fields, const char *db);
int veskDelete(const char *table, Cond *conds, const char *db);
int veskUpdate(const char *table, FieldDef *fields, Cond *conds, const char *db);
int veskSelect(TableRef *tables, FieldDef *fields, Cond *conds, OrderItem *order,
               const char *db);

void initTableCache();
void flushTableCache();
void clearSelectFlags();
