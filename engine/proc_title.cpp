// The process title, written over the program's first argument.
#include "proc_title.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "debug.h"

namespace {

// Points into argv[0] itself, not a copy; while it is null, setProcTitle does nothing.
char *titleArea = nullptr;
size_t titleLen = 0;

} // namespace

void makeTitleRoom(int argc, char **argv) {
    if (!hasDebugWord(getenv("VANDREL_DEBUG"), "proctitle"))
        return;
    // execv keeps the environment, so the debug word is still set in the second run; the leading
    // blank is what stops it from running itself again without end.
    if (!argv[0] || argv[0][0] == ' ')
        return;
    std::string blanks(TITLE_LEN, ' ');
    std::vector<char *> args(argv, argv + argc);
    args[0] = blanks.data();
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    perror("Exec failed");
    exit(1);
}

void initProcTitle(char **argv) {
    if (!procTitleFlag || !argv[0])
        return;
    titleArea = argv[0];
    titleLen = strlen(argv[0]);
    setProcTitle("Starting");
}

void setProcTitle(const char *format, ...) {
    if (!procTitleFlag || !titleArea || !format)
        return;
    char text[TITLE_LEN + 1];
    int prefix = snprintf(text, sizeof text, "Vesk : ");
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, ap);
    va_end(ap);
    // Never writes past the argument found at start: 50 blanks leave 43 characters after the 7 of
    // the prefix.
    size_t room = titleLen < static_cast<size_t>(TITLE_LEN) ? titleLen : TITLE_LEN;
    size_t n = strnlen(text, room);
    // Blanks wipe a longer earlier title; no NUL is copied, so the argument keeps its length.
    memset(titleArea, ' ', room);
    memcpy(titleArea, text, n);
}
