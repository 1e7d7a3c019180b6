// Debug levels from VANDREL_DEBUG and the "[veskd] " diagnostic lines.
#pragma once

#include <cstdint>

constexpr uint32_t DEBUG_CACHE = 0x01;
constexpr uint32_t DEBUG_QUERY = 0x02;
constexpr uint32_t DEBUG_KEY = 0x04;
constexpr uint32_t DEBUG_ERROR = 0x08;
constexpr uint32_t DEBUG_GENERAL = 0x10;
constexpr uint32_t DEBUG_TRACE = 0x20;
constexpr uint32_t DEBUG_MALLOC = 0x40;
constexpr uint32_t DEBUG_MMAP = 0x80;
constexpr uint32_t DEBUG_ACCESS = 0x100;
constexpr uint32_t DEBUG_ANY = 0xffff;

enum { TRACE_ENTER = 1, TRACE_LEAVE = 2 };

extern uint32_t debugLevels;
extern int procTitleFlag;
extern int32_t traceDepth;

void initDebug();
// 1 when the ':'-separated list value names word (the start-up re-exec asks
// before initDebug has run).
int hasDebugWord(const char *value, const char *word);
void debugPrint(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));
int debugLevel(uint32_t mask);
void debugTrace(int kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Prints the entry line now and the return line on every way out of the scope,
// so no early return can leave the indentation one level too deep.
struct TraceScope {
    const char *label;
    explicit TraceScope(const char *l) : label(l) {
        if (debugLevels)
            debugTrace(TRACE_ENTER, "%s", label);
    }
    ~TraceScope() {
        if (debugLevels)
            debugTrace(TRACE_LEAVE, "%s", label);
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;
};

#define VESK_TRACE(label) TraceScope veskTraceScope_(label)
