#include "secrets.h"

#include "errstdou.h"

#include <cstring>
#include <strings.h>

bool is_connect_text(const char *text, int n) {
    if (text == nullptr)
        return false;
    size_t len = n < 0 ? strlen(text) : strnlen(text, size_t(n));
    size_t i = 0;
    // Newlines and carriage returns too: statement assembly trims them off,
    // so raw data that starts with them still becomes a connect text.
    while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        i++;
    return len - i >= 7 && strncasecmp(text + i, "connect", 7) == 0;
}

QuietTrace::QuietTrace(bool quiet) : saved(debug_level) {
    if (quiet)
        debug_level = 0;
}

QuietTrace::~QuietTrace() {
    debug_level = int16_t(saved);
}
