// Tracked allocator (every live block recorded in a fixed table, so that a
// stray or double release is caught at once) and a small symbol table.
#pragma once

#include <cstdint>

constexpr int MEMSLOT_COUNT = 3000;

extern void *MEMSLOTS[MEMSLOT_COUNT];
extern int memslot_count;

// Zero-filled block of size bytes (1 when size is 0) in the lowest free slot;
// exhaustion of slots or memory is fatal.
void *emalloc(int size);
// Releases a block handed out by emalloc/erealloc; null does nothing.
void efree(void *block);
// Resizes a tracked block in place of its slot; grown bytes are not zeroed.
void *erealloc(void *block, int size);
// Slot usage at level 2, just before a fatal allocation error.
void dump_memslots(const char *label);

struct SymEntry {
    char *name;
    int16_t key;
    char *value; // null until loadsym gives one
    SymEntry *next;
};

extern SymEntry *symbol_list; // newest first

// Newest entry of name and key, else the newest of that name, else null.
SymEntry *lookupsym(const char *name, int key);
SymEntry *installsym(const char *name, int key);
SymEntry *loadsym(const char *name, int key, const char *value);
void dump_symbols();

int larger_int(int a, int b);
int smaller_int(int a, int b);
