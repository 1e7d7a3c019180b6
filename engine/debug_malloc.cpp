// The tracking allocator: every block the engine allocates is known by unit
// and line, so the shutdown can name what was never released.
#include "debug_malloc.h"

#include "debug.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct BlockRecord {
    char allocUnit[40];
    char freeUnit[40];
    int32_t allocLine;
    int32_t freeLine;
    int32_t tag;
    int32_t state;
    int32_t age;
    void *address;
    uint32_t size;
    BlockRecord *next;
};

BlockRecord *blockList = nullptr;

const char *const blockTagNames[] = {"ERROR : Unknown block tag", "malloc()", "mmap()",
                                     "ERROR : Unknown block tag"};

const char *tagName(int tag) {
    return blockTagNames[(tag >= 0 && tag <= 3) ? tag : 0];
}

uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Keeps at most 39 characters so the field always ends in a NUL.
void copyUnit(char (&dst)[40], const char *file) {
    snprintf(dst, sizeof dst, "%s", file ? file : "");
}

void trackBlock(const char *file, int line, int tag, void *block, size_t size) {
    // Plain malloc, since debugMalloc would call back into trackBlock for the record itself.
    auto *rec = static_cast<BlockRecord *>(malloc(sizeof(BlockRecord)));
    if (!rec) {
        perror("malloc() :");
        return;
    }
    memset(rec, 0, sizeof *rec);
    copyUnit(rec->allocUnit, file);
    rec->allocLine = line;
    rec->tag = tag;
    rec->address = block;
    // The cast loses nothing: debugMalloc aborts on sizes above HUGE_ALLOC_LIMIT before it gets
    // here.
    rec->size = static_cast<uint32_t>(size);
    rec->state = BLOCK_LIVE;
    rec->next = blockList;
    blockList = rec;
}

// One walk ages every released record, purges those whose quarantine is over
// and then looks for the block; the walk never stops early, so ageing stays
// tied to the number of releases.
void dropBlock(const char *file, int line, void *block, int tag) {
    bool found = false;
    BlockRecord **link = &blockList;
    while (*link) {
        BlockRecord *rec = *link;
        if (rec->state == BLOCK_RELEASED)
            ++rec->age;
        if (rec->age > QUARANTINE_WALKS) {
            *link = rec->next;
            if (tag != BLOCK_MMAP)
                free(rec->address);
            free(rec);
            continue;
        }
        if (rec->address == block && rec->tag == tag) {
            if (rec->state == BLOCK_LIVE) {
                copyUnit(rec->freeUnit, file);
                rec->freeLine = line;
                rec->state = BLOCK_RELEASED;
                found = true;
            } else {
                debugPrint(DEBUG_ANY, "Error: Muliple deallocation\n");
                debugPrint(DEBUG_ANY, "\t%u bytes at %" PRIXPTR "\n", rec->size,
                           addr(rec->address));
                debugPrint(DEBUG_ANY, "\tAllocated at %s:%d\n", rec->allocUnit, rec->allocLine);
                debugPrint(DEBUG_ANY, "\tDeallocated at %s:%d\n", rec->freeUnit, rec->freeLine);
                abort();
            }
        }
        link = &rec->next;
    }
    if (!found)
        debugPrint(DEBUG_ANY, "Error : drop of unknown memory block (%" PRIXPTR ")\n", addr(block));
}

} // namespace

void *debugMalloc(size_t size, const char *file, int line) {
    // A size past the limit is a corrupted length; it is never handed to the
    // platform allocator.
    void *block = size > HUGE_ALLOC_LIMIT ? nullptr : calloc(1, size ? size : 1);
    if (debugLevels)
        debugPrint(DEBUG_MALLOC, "Allocating %zu bytes at %" PRIXPTR " (%s:%d)\n", size,
                   addr(block), file, line);
    if (size > HUGE_ALLOC_LIMIT) {
        if (debugLevels)
            debugPrint(DEBUG_MALLOC, "Huge malloc trapped!\n");
        abort();
    }
    if (block && debugLevel(DEBUG_MALLOC))
        trackBlock(file, line, BLOCK_MALLOC, block, size);
    return block;
}

void debugFree(void *block, const char *file, int line) {
    if (!block)
        return;
    if (debugLevels)
        debugPrint(DEBUG_MALLOC, "Freeing address %" PRIXPTR " (%s:%d)\n", addr(block), file, line);
    if (debugLevel(DEBUG_MALLOC))
        dropBlock(file, line, block, BLOCK_MALLOC);
    else
        free(block);
}

void reportLeaks(int tag) {
    int live = 0, ofTag = 0;
    for (BlockRecord *rec = blockList; rec; rec = rec->next) {
        if (rec->state == BLOCK_RELEASED)
            continue;
        ++live;
        if (rec->tag != tag)
            continue;
        ++ofTag;
        debugPrint(DEBUG_ANY, "%s leak :-\n", tagName(tag));
        debugPrint(DEBUG_ANY, "\t%u bytes at %" PRIXPTR "\n", rec->size, addr(rec->address));
        debugPrint(DEBUG_ANY, "\tBlock created at %s:%d\n\n", rec->allocUnit, rec->allocLine);
    }
    debugPrint(DEBUG_ANY, "Found %d leaked blocks of which %d where %s blocks\n", live, ofTag,
               tagName(tag));
}
