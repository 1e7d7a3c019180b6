// Debug words of VANDREL_DEBUG, the "[libvesk]" trace lines, and the
// allocation wrapper every result block comes from.
#include "vesk_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct DebugWord {
    const char *word;
    int bit;
    const char *line;
};

constexpr DebugWord debugWords[] = {
    {"vesk_query", VESK_TRACE_QUERY, "Debug level : query\n"},
    {"vesk_api", VESK_TRACE_API, "Debug level : api\n"},
    {"vesk_malloc", VESK_TRACE_MALLOC, "Debug level : malloc\n"},
};

const std::string rule(55, '-');

} // namespace

// Words are separated by colons and must match a table entry exactly; others are skipped, so
// "vesk_api:foo:vesk_malloc" sets two bits. Bits are added to the mask, so a repeated word changes
// nothing but prints its line again.
void veskDebugInit() {
    const char *value = getenv("VANDREL_DEBUG");
    if (!value)
        return;
    printf("\n%s\nVANDREL_DEBUG found. libvesk started with the following:-\n\n", rule.c_str());
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view word = rest.substr(0, colon);
        // The last word has no colon after it and has to be caught here: npos + 1 wraps to 0, so
        // substr would give back the same text and the loop would not end.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        for (const DebugWord &w : debugWords) {
            if (word == w.word) {
                veskState.debugMask |= w.bit;
                fputs(w.line, stdout);
            }
        }
    }
    printf("\n%s\n\n", rule.c_str());
    fflush(stdout);
}

void veskTrace(int bit, const char *format, ...) {
    if (!(veskState.debugMask & bit) || !format)
        return;
    // Longer text is cut to 1023 bytes plus the terminator.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("[libvesk] %s", text);
    fflush(stdout);
}

void *veskMalloc(size_t size) {
    // malloc(0) may return null, which callers would take for exhausted memory.
    return malloc(size ? size : 1);
}
