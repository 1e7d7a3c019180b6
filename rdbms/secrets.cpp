// Telling texts the logs must not show (connect statements) from the rest.
#include "secrets.h"

#include "errstdou.h"

#include <cstring>
#include <strings.h>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

bool is_connect_text(const char *text, int n) {
    if (text == nullptr)
        return false;
    size_t len = n < 0 ? strlen(text) : strnlen(text, size_t(n));
    size_t i = 0;
    // Line ends too: statement assembly trims them off, so raw data that
    // starts with them still becomes a connect text.
    while (i < len && is_space(text[i]))
        i++;
    if (len - i >= 7 && strncasecmp(text + i, "connect", 7) == 0)
        return true;
    // fetch_blob runs the text behind its first word as a statement of its own.
    if (len - i >= 10 && strncasecmp(text + i, "fetch_blob", 10) == 0) {
        while (i < len && !is_space(text[i]))
            i++;
        return is_connect_text(text + i, int(len - i));
    }
    return false;
}

QuietTrace::QuietTrace(bool quiet) : saved(debug_level) {
    if (quiet)
        debug_level = 0;
}

QuietTrace::~QuietTrace() {
    debug_level = int16_t(saved);
}
