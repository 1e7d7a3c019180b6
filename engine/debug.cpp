// Debug levels from VANDREL_DEBUG, the debug lines and the call trace.
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Only initDebug sets bits here, and it only adds them. Zero lets TraceScope skip debugTrace
// altogether.
uint32_t debugLevels = 0;
int procTitleFlag = 0;
// Raised before an entry line is printed and lowered after a return line, so both lines of one
// call share an indentation.
int32_t traceDepth = 0;

namespace {

const char programName[] = "veskd";
const char dashes[] = "-------------------------------------------------------";

struct DebugWord {
    const char *word;
    uint32_t bit; // 0 for proctitle, which sets a flag rather than a level
};

const DebugWord debugWords[] = {
    {"cache", DEBUG_CACHE}, {"query", DEBUG_QUERY}, {"general", DEBUG_GENERAL},
    {"error", DEBUG_ERROR}, {"key", DEBUG_KEY},     {"malloc", DEBUG_MALLOC},
    {"trace", DEBUG_TRACE}, {"mmap", DEBUG_MMAP},   {"access", DEBUG_ACCESS},
    {"proctitle", 0},
};

// Calls fn for every non-empty ':'-separated piece of value.
template <typename Fn> void forEachWord(const char *value, Fn fn) {
    std::string copy(value);
    size_t start = 0;
    // For "a::b" the pieces are "a", an empty one that is skipped, and "b"; start then becomes 5,
    // past the size of 4, which ends the loop.
    while (start <= copy.size()) {
        size_t end = copy.find(':', start);
        if (end == std::string::npos)
            end = copy.size();
        if (end > start)
            fn(copy.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

int hasDebugWord(const char *value, const char *word) {
    if (!value)
        return 0;
    int found = 0;
    // Whole pieces are compared, case included: "tracer" does not name "trace".
    forEachWord(value, [&](const std::string &piece) {
        if (piece == word)
            found = 1;
    });
    return found;
}

void initDebug() {
    const char *value = getenv("VANDREL_DEBUG");
    if (!value)
        return;
    printf("\n%s\n", dashes);
    printf("VANDREL_DEBUG found.  %s started with the following :-\n\n", programName);
    forEachWord(value, [](const std::string &piece) {
        // A word not in the table is passed over without a message.
        for (const DebugWord &w : debugWords) {
            if (piece != w.word)
                continue;
            if (w.bit)
                debugLevels |= w.bit;
            else
                procTitleFlag = 1;
            printf("Debug level : %s\n", w.word);
        }
    });
    printf("\n%s\n\n", dashes);
    fflush(stdout);
}

void debugPrint(uint32_t mask, const char *format, ...) {
    // One shared bit is enough, so a mask may combine several levels.
    if (!(mask & debugLevels))
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut off.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("[%s] %s", programName, text);
    fflush(stdout);
}

int debugLevel(uint32_t mask) {
    return (mask & debugLevels) ? 1 : 0;
}

void debugTrace(int kind, const char *format, ...) {
    // TraceScope calls in when any level is set; with "query" alone this returns before the depth
    // changes.
    if (!(debugLevels & DEBUG_TRACE))
        return;
    const char *mark = "<--";
    if (kind == TRACE_ENTER) {
        ++traceDepth;
        mark = "-->";
    }
    char label[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(label, sizeof label, format, ap);
    va_end(ap);
    printf("[%s] ", programName);
    // Starts at 1, so the outermost call is not indented and depth 3 gets four spaces.
    for (int32_t i = 1; i < traceDepth; ++i)
        fputs("  ", stdout);
    printf("%s %s\n", mark, label);
    fflush(stdout);
    if (kind == TRACE_LEAVE)
        --traceDepth;
}
