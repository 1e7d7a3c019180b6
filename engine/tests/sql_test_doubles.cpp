// The table cache, title and debug entry points the SQL front end calls, as
// small doubles.
#include "sql_test_doubles.h"

#include <cstdarg>
#include <cstdlib>
#include <set>

#include "debug.h"
#include "debug_malloc.h"
#include "packet_io.h"
#include "proc_title.h"
#include "vesk_proc.h"
#include "veskdb_cache.h"

// The table cache's end of a statement, which the front end calls last.
void releaseStatementTables() {}

namespace {

std::set<void *> &blocks() {
    static std::set<void *> live;
    return live;
}
size_t badCount = 0;

} // namespace

namespace sqltest {

size_t liveBlocks() {
    return blocks().size();
}
size_t badReleases() {
    return badCount;
}

} // namespace sqltest

uint32_t debugLevels = 0;
int procTitleFlag = 0;
int32_t traceDepth = 0;

void debugPrint(uint32_t, const char *, ...) {}
int debugLevel(uint32_t mask) {
    return (debugLevels & mask) != 0;
}
void debugTrace(int, const char *, ...) {}

void *debugMalloc(size_t size, const char *, int) {
    void *block = calloc(1, size);
    if (block != nullptr)
        blocks().insert(block);
    return block;
}

void debugFree(void *block, const char *, int) {
    // Null, a pointer released twice and one from elsewhere are all absent from the set, so they
    // are counted and free() is not reached.
    if (blocks().erase(block) == 0) {
        badCount++;
        return;
    }
    free(block);
}

void setProcTitle(const char *, ...) {}
