// Debug words, trace lines and the tracking allocator, called directly.
#include "debug.h"
#include "debug_malloc.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Drives the debug-word parser, the masked printing and the tracking allocator inside the test
// process and compares the text they write to stdout. The levels, the title flag and the trace
// depth are process-wide state, so helpers and tests set the levels they need and put them back to
// zero for the next one. GoogleTest allows one stdout capture at a time, so each capture is
// fetched before another begins. Calls that abort run as death tests in a child process, which
// leaves this process's allocator records untouched.
static const char veskUnit[] = "core_debug_test";

const std::string DASHES(55, '-');

// Every word line brings its own newline, so the extra one after them leaves a blank line above
// the closing dashes.
std::string banner(const std::string &wordLines) {
    return "\n" + DASHES + "\nVANDREL_DEBUG found.  veskd started with the following :-\n\n" +
           wordLines + "\n" + DASHES + "\n\n";
}

// Addresses are matched as uppercase digits with no 0x and no padding, so 0x7f3a becomes "7F3A".
std::string hex(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// Levels as initDebug leaves them for value (null: variable unset), with
// what it printed.
struct Parsed {
    uint32_t levels;
    int procTitle;
    std::string out;
};

Parsed parse(const char *value) {
    // Both globals are cleared first, so the result holds only what initDebug set, and again
    // before returning, together with the variable.
    debugLevels = 0;
    procTitleFlag = 0;
    if (value)
        setenv("VANDREL_DEBUG", value, 1);
    else
        unsetenv("VANDREL_DEBUG");
    testing::internal::CaptureStdout();
    initDebug();
    Parsed p{debugLevels, procTitleFlag, testing::internal::GetCapturedStdout()};
    unsetenv("VANDREL_DEBUG");
    debugLevels = 0;
    procTitleFlag = 0;
    return p;
}

TEST(Debug, Words) {
    // Words combine by OR: key, error, general, mmap and access give the five bits of 0x19c, while
    // proctitle raises its own flag and adds no bit. Matching is case-sensitive, so "Cache" sets
    // nothing. Empty pieces between colons are skipped, and a repeated word prints its line twice
    // but sets its bit once.
    struct Case {
        const char *value;
        uint32_t levels;
        int procTitle;
        const char *lines; // word lines between the dashes
    } cases[] = {
        {"cache:trace", 0x21, 0, "Debug level : cache\nDebug level : trace\n"},
        {"Cache", 0, 0, ""},
        {"", 0, 0, ""},
        {"::malloc::", DEBUG_MALLOC, 0, "Debug level : malloc\n"},
        {"query:query:nonsense", DEBUG_QUERY, 0, "Debug level : query\nDebug level : query\n"},
        {"key:error:general:mmap:access:proctitle", 0x19c, 1,
         "Debug level : key\nDebug level : error\nDebug level : general\nDebug level : mmap\n"
         "Debug level : access\nDebug level : proctitle\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        Parsed p = parse(tc.value);
        EXPECT_EQ(p.levels, tc.levels);
        EXPECT_EQ(p.procTitle, tc.procTitle);
        EXPECT_EQ(p.out, banner(tc.lines));
    }
    Parsed unset = parse(nullptr);
    EXPECT_EQ(unset.levels, 0u);
    EXPECT_EQ(unset.out, "");
}

// A word counts only as a whole piece between colons and in the same case, so "proctitles" does
// not match; a null list holds no word.
TEST(Debug, HasDebugWord) {
    EXPECT_TRUE(hasDebugWord("general:proctitle", "proctitle"));
    EXPECT_TRUE(hasDebugWord("::proctitle::", "proctitle"));
    EXPECT_FALSE(hasDebugWord("proctitles:Proctitle", "proctitle"));
    EXPECT_FALSE(hasDebugWord(nullptr, "proctitle"));
}

// fn is a plain function pointer, so a lambda passed here cannot capture anything.
std::string printed(uint32_t levels, void (*fn)()) {
    debugLevels = levels;
    testing::internal::CaptureStdout();
    fn();
    debugLevels = 0;
    return testing::internal::GetCapturedStdout();
}

TEST(Debug, PrintMasksAndCuts) {
    // DEBUG_ANY prints as soon as some level is on, here access, but not when the levels are zero.
    EXPECT_EQ(printed(DEBUG_ACCESS, [] { debugPrint(DEBUG_ANY, "any %d\n", 1); }),
              "[veskd] any 1\n");
    EXPECT_EQ(printed(DEBUG_ACCESS, [] { debugPrint(DEBUG_CACHE, "cache\n"); }), "");
    EXPECT_EQ(printed(0, [] { debugPrint(DEBUG_ANY, "off\n"); }), "");
    // The cut applies to the formatted text alone: 2000 characters shrink to 1023, and the prefix
    // comes on top.
    EXPECT_EQ(printed(DEBUG_GENERAL,
                      [] { debugPrint(DEBUG_GENERAL, "%s", std::string(2000, 'x').c_str()); }),
              "[veskd] " + std::string(1023, 'x'));
    EXPECT_EQ(debugLevel(DEBUG_KEY), 0);
    debugLevels = DEBUG_KEY | DEBUG_CACHE;
    // The answer is 1 or 0, not the masked bit.
    EXPECT_EQ(debugLevel(DEBUG_KEY), 1);
    EXPECT_EQ(debugLevel(DEBUG_TRACE), 0);
    debugLevels = 0;
}

// Two ways out, so the test can see that the leaving line is printed for an early return as well
// as for the last one.
int inner(bool early) {
    VESK_TRACE("inner()");
    if (early)
        return 1;
    return 2;
}

void outer() {
    VESK_TRACE("outer()");
    inner(true);
    inner(false);
}

TEST(Debug, TraceLinesIndentByDepth) {
    EXPECT_EQ(printed(DEBUG_TRACE, outer), "[veskd] --> outer()\n"
                                           "[veskd]   --> inner()\n"
                                           "[veskd]   <-- inner()\n"
                                           "[veskd]   --> inner()\n"
                                           "[veskd]   <-- inner()\n"
                                           "[veskd] <-- outer()\n");
    // A depth left above zero would indent the trace lines of whatever runs next.
    EXPECT_EQ(traceDepth, 0);
    EXPECT_EQ(printed(DEBUG_GENERAL, outer), "");
}

// The limit itself is still granted, with tracking off and on; the death test below asks for one
// byte more.
TEST(DebugMalloc, BlocksAreZeroFilledAndLimitIsExact) {
    for (uint32_t levels : {0u, static_cast<uint32_t>(DEBUG_MALLOC)}) {
        debugLevels = levels;
        testing::internal::CaptureStdout();
        auto *p = static_cast<unsigned char *>(VESK_MALLOC(HUGE_ALLOC_LIMIT));
        size_t nonZero = 0;
        for (size_t i = 0; p && i < HUGE_ALLOC_LIMIT; ++i)
            nonZero += p[i] != 0;
        // The block is released and the level reset before the assertions, because a failing
        // ASSERT returns at once and would leave both behind.
        VESK_FREE(p);
        testing::internal::GetCapturedStdout();
        debugLevels = 0;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(nonZero, 0u);
    }
}

// Death statements print through stdout; the checks read stderr.
void toStderr() {
    // Runs in the death test's child, so the parent's stdout keeps its descriptor.
    dup2(2, 1);
}

TEST(DebugMallocDeathTest, HugeRequestAborts) {
    EXPECT_DEATH(
        {
            debugLevels = 0;
            VESK_MALLOC(HUGE_ALLOC_LIMIT + 1);
        },
        "");
    EXPECT_DEATH(
        {
            toStderr();
            debugLevels = DEBUG_MALLOC;
            VESK_MALLOC(HUGE_ALLOC_LIMIT + 1);
        },
        "Huge malloc trapped!");
}

// Releases n blocks, each just allocated, so that n release walks pass.
void churn(int n) {
    for (int i = 0; i < n; ++i)
        debugFree(debugMalloc(8, "churn", i), "churn", i);
}

TEST(DebugMallocDeathTest, DoubleReleaseInQuarantineAborts) {
    // With 0 the second release follows directly; with 499 it is itself the 500th walk after the
    // first, the last one that still finds the record. The report names the allocation and the
    // first release, not the second.
    for (int between : {0, 499}) {
        SCOPED_TRACE(between);
        EXPECT_DEATH(
            {
                toStderr();
                debugLevels = DEBUG_MALLOC;
                void *p = debugMalloc(24, "maker.cpp", 10);
                debugFree(p, "first.cpp", 20);
                churn(between);
                debugFree(p, "second.cpp", 30);
            },
            "Error: Muliple deallocation\n.*\t24 bytes at [0-9A-F]+\n.*\tAllocated at "
            "maker.cpp:10\n"
            ".*\tDeallocated at first.cpp:20\n");
    }
}

std::string freeOutput(void *p, const char *file, int line) {
    testing::internal::CaptureStdout();
    debugFree(p, file, line);
    return testing::internal::GetCapturedStdout();
}

TEST(DebugMalloc, QuarantineEndsAfterFiveHundredWalks) {
    debugLevels = DEBUG_MALLOC;
    testing::internal::CaptureStdout();
    void *p = VESK_MALLOC(16);
    VESK_FREE(p);
    churn(500); // the 500th following walk still keeps the record
    testing::internal::GetCapturedStdout();
    // The 501st following release purges it before comparing, so a second
    // release of the block now finds nothing.
    std::string out = freeOutput(p, "late.cpp", 7);
    // The "Freeing" line comes before the lookup, so it appears even for an address that turns out
    // to be unknown.
    EXPECT_EQ(out, "[veskd] Freeing address " + hex(p) +
                       " (late.cpp:7)\n"
                       "[veskd] Error : drop of unknown memory block (" +
                       hex(p) + ")\n");
    // A stack address was never recorded and takes the same path: it is reported, and the process
    // goes on.
    int local = 0;
    EXPECT_EQ(freeOutput(&local, "x", 1),
              "[veskd] Freeing address " + hex(&local) +
                  " (x:1)\n[veskd] Error : drop of unknown memory block (" + hex(&local) + ")\n");
    EXPECT_EQ(freeOutput(nullptr, "x", 2), "");
    debugLevels = 0;
}

std::string leakReport(int tag) {
    testing::internal::CaptureStdout();
    reportLeaks(tag);
    return testing::internal::GetCapturedStdout();
}

TEST(DebugMalloc, LeakReportNamesTheAllocatingSites) {
    debugLevels = DEBUG_MALLOC;
    testing::internal::CaptureStdout();
    void *a = debugMalloc(10, "a_very_long_unit_name_that_does_not_fit_in_forty.cpp", 11);
    void *b = debugMalloc(20, "b.cpp", 22);
    // Released before the report, so it must not be counted although its record is still in
    // quarantine.
    void *gone = debugMalloc(30, "c.cpp", 33);
    debugFree(gone, "c.cpp", 34);
    testing::internal::GetCapturedStdout();

    // Newest block first, so b precedes a, and the long unit name is cut to 39 characters. The
    // counts are exact, so a block left unreleased by an earlier test would break them.
    EXPECT_EQ(leakReport(BLOCK_MALLOC),
              "[veskd] malloc() leak :-\n[veskd] \t20 bytes at " + hex(b) +
                  "\n[veskd] \tBlock created at b.cpp:22\n\n"
                  "[veskd] malloc() leak :-\n[veskd] \t10 bytes at " +
                  hex(a) +
                  "\n[veskd] \tBlock created at a_very_long_unit_name_that_does_not_fit:11\n\n"
                  "[veskd] Found 2 leaked blocks of which 2 where malloc() blocks\n");
    // The first number counts leaked blocks of either kind, the second only those of the kind
    // asked for: 2 and 0 here.
    EXPECT_EQ(leakReport(BLOCK_MMAP),
              "[veskd] Found 2 leaked blocks of which 0 where mmap() blocks\n");

    testing::internal::CaptureStdout();
    debugFree(a, "a", 1);
    debugFree(b, "b", 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(leakReport(BLOCK_MALLOC),
              "[veskd] Found 0 leaked blocks of which 0 where malloc() blocks\n");
    debugLevels = 0;
}

TEST(DebugMalloc, AllocationLinesUnderTheMallocWord) {
    debugLevels = DEBUG_MALLOC;
    testing::internal::CaptureStdout();
    void *p = debugMalloc(5, "unit.cpp", 9);
    debugFree(p, "unit.cpp", 12);
    std::string out = testing::internal::GetCapturedStdout();
    debugLevels = 0;
    // Each line carries the site of its own call, 9 for the allocation and 12 for the release, and
    // the size is the 5 bytes requested.
    EXPECT_EQ(out, "[veskd] Allocating 5 bytes at " + hex(p) +
                       " (unit.cpp:9)\n"
                       "[veskd] Freeing address " +
                       hex(p) + " (unit.cpp:12)\n");
}

} // namespace
