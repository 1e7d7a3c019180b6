// The tracked allocator, which catches a stray or double release at once, and
// a small symbol table of named values.
#include "symbol.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "errstdou.h"

void *MEMSLOTS[MEMSLOT_COUNT];
int memslot_count = 0;
SymEntry *symbol_list = nullptr;

namespace {

int find_slot(const void *block) {
    for (int i = 0; i < MEMSLOT_COUNT; i++)
        if (MEMSLOTS[i] == block)
            return i;
    return -1;
}

char *copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(emalloc(static_cast<int>(n)));
    memcpy(copy, text, n);
    return copy;
}

} // namespace

void *emalloc(int size) {
    int slot = find_slot(nullptr);
    if (slot < 0) {
        dump_memslots("emalloc");
        memory_execerror("EMALLOC", "out of MEMSLOTS %d", MEMSLOT_COUNT);
    }
    // A negative size cannot be satisfied; treat it as a failed allocation
    // rather than asking for an enormous block.
    void *block = size < 0 ? nullptr : malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (block != nullptr && reinterpret_cast<uintptr_t>(block) % 4 != 0)
        report_message("WARNING", "emalloc (buf %% 4) != 0\n");
    if (block == nullptr) {
        dump_memslots("emalloc");
        memory_execerror("EMALLOC", "Can't allocate memory");
    }
    // Size 0 was raised to one byte, so the block has a real address; a null in the table would
    // read as a free slot.
    memset(block, 0, size == 0 ? 1 : static_cast<size_t>(size));
    MEMSLOTS[slot] = block;
    memslot_count++;
    return block;
}

void efree(void *block) {
    if (block == nullptr)
        return;
    int slot = find_slot(block);
    if (slot < 0)
        memory_execerror("EFREE", "UNKNOWN MEMSLOT--> %" PRIxPTR,
                         reinterpret_cast<uintptr_t>(block));
    free(block);
    MEMSLOTS[slot] = nullptr;
    memslot_count--;
}

void *erealloc(void *block, int size) {
    if (block == nullptr)
        memory_execerror("EREALLOC", "WITH NULL POINTER");
    int slot = find_slot(block);
    if (slot < 0)
        memory_execerror("EREALLOC", "UNKNOWN MEMSLOT--> %" PRIxPTR,
                         reinterpret_cast<uintptr_t>(block));
    void *moved = size < 0 ? nullptr : realloc(block, size == 0 ? 1 : static_cast<size_t>(size));
    if (moved == nullptr)
        memory_execerror("EREALLOC", "- out of memory");
    // realloc may move the block, so the slot takes the new address; otherwise a later efree of it
    // would be fatal. The number of live blocks stays the same.
    MEMSLOTS[slot] = moved;
    return moved;
}

void dump_memslots(const char *label) {
    if (debug_level < 2)
        return;
    report_message(" ", "%s ", label);
    report_message("", "Memslots %d", memslot_count);
}

SymEntry *lookupsym(const char *name, int key) {
    SymEntry *same_name = nullptr;
    for (SymEntry *e = symbol_list; e != nullptr; e = e->next) {
        if (strcmp(e->name, name) != 0)
            continue;
        // Narrowed as installsym narrows it, so both sides agree: 65537 finds an entry stored
        // under 1.
        if (e->key == static_cast<int16_t>(key))
            return e;
        if (same_name == nullptr)
            same_name = e;
    }
    return same_name;
}

// Does not look for an existing entry; a second one of the same name and key goes in front and
// hides the older from lookupsym.
SymEntry *installsym(const char *name, int key) {
    SymEntry *e = static_cast<SymEntry *>(emalloc(sizeof(SymEntry)));
    e->name = copy_text(name);
    e->key = static_cast<int16_t>(key);
    e->value = nullptr;
    e->next = symbol_list;
    symbol_list = e;
    return e;
}

SymEntry *loadsym(const char *name, int key, const char *value) {
    SymEntry *e = lookupsym(name, key);
    if (e == nullptr)
        e = installsym(name, key);
    // A new entry still has a null value, which efree ignores. The argument must not point into
    // the entry's present value, as that is released before the copy is made.
    efree(e->value);
    e->value = copy_text(value);
    trace_log(2, "loadsym: <%s> val: <%s>\n", name, value);
    return e;
}

void dump_symbols() {
    for (SymEntry *e = symbol_list; e != nullptr; e = e->next)
        trace_log(2, "NAME:%s \t%d,\t%s\n", e->name, e->key, e->value ? e->value : "");
}

int larger_int(int a, int b) {
    return a > b ? a : b;
}
int smaller_int(int a, int b) {
    return a < b ? a : b;
}
