// Condition evaluation, LIKE and row ordering over the row data of a table.
#pragma once

#include <cstdint>

#include "veskdb_file.h"

int matchRow(CacheEntry *table, const unsigned char *row, Cond *conds, const int *offsets);
int compareRows(const unsigned char *a, const unsigned char *b, OrderItem *order,
                const int *offsets);
int likeMatch(const unsigned char *field, const char *pattern, int length);
int compareInt(int32_t a, int32_t b, int op);
int compareChar(const unsigned char *field, const char *text, int op, int length);
int compareReal(double a, double b, int op);
void flagLikeError(const char *message);
