// DISTINCT and ORDER BY over a temporary table held in memory: one hash and
// one sort of the row images in place of passes over the row file, giving
// the rows the passes give, in their order, to the byte. Where a table does
// not fit, or its rows have no order a sort can follow, these functions do
// nothing and say so, and the caller runs the passes.
#pragma once

#include "veskdb_cache.h"

// Whether this run may order in memory. The passes trace their calls, their
// row access and their row copies; under those debug words they run, so that
// every line they print stays.
bool orderInMemory();

// doSelect's store step without Values: every row the scan yields (conds
// bound to condOffsets) goes to tmp as extractValues and fillRow would leave
// it, many rows to one write. 1 when done, 0 when left to the row-by-row
// step (the scan untouched), -1 with errorBuffer set.
int storeRowsInMemory(RowScan *scan, Cond *conds, const int *condOffsets, FieldDef *fields,
                      const int *offsets, CacheEntry *tmp, const int *tmpOffsets);

// Deletes every active row of table that repeats an earlier one byte for
// byte. 1 when done, 0 when left to the passes (nothing changed), -1 with
// errorBuffer set.
int dropDuplicatesInMemory(CacheEntry *table);

// Appends the active rows of source to sorted (an empty table of the same
// fields) in the order of the passes: ascending by order, bound to
// orderOffsets; rows that compare equal from the highest row number down.
// Each row is written as extractValues and fillRow over sorted's definition
// (bound to defOffsets) would leave it. 1 when done, 0 when left to the
// passes (nothing written), -1 with errorBuffer set.
int sortRowsInMemory(CacheEntry *source, CacheEntry *sorted, OrderItem *order,
                     const int *orderOffsets, const int *defOffsets);
