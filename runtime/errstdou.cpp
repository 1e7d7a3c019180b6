// Operator output: reports on standard error and in the debug log, fatal
// ends with their line, and the debug log's levels and whole-line writes.
#include "errstdou.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int16_t debug_level = 0;
FILE *debug_log = nullptr;
int abort_on_error = 0;

namespace {

// No std::string or streams here: the allocator reports through this when
// memory is exhausted. A fatal error puts its title into the log before
// anything else, so the log names the failing step even if the rest of the
// line never gets there.
void vreport(const char *title, const char *fmt, va_list ap, bool fatal) {
    bool to_log = debug_level > 0 && debug_log != nullptr;
    va_list again;
    va_copy(again, ap);
    if (to_log && fatal) {
        fprintf(debug_log, "%s ", title);
        fflush(debug_log);
    }
    fprintf(stderr, "%s ", title);
    vfprintf(stderr, fmt, ap);
    fputs("\r\n", stderr);
    fflush(stderr);
    if (to_log) {
        if (!fatal) {
            fprintf(debug_log, "%s ", title);
            fflush(debug_log);
        }
        vfprintf(debug_log, fmt, again);
        fputs("\n", debug_log);
        fflush(debug_log);
    }
    va_end(again);
}

[[noreturn]] void fatal_end(const char *abort_line) {
    if (abort_on_error) {
        fputs(abort_line, stderr);
        fflush(stderr);
        abort();
    }
    exit(1);
}

} // namespace

void report_message(const char *title, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(title, fmt, ap, false);
    va_end(ap);
}

void execerror(const char *title, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(title, fmt, ap, true);
    va_end(ap);
    fatal_end("execerror Abort!!!\n");
}

void memory_execerror(const char *title, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(title, fmt, ap, true);
    va_end(ap);
    fatal_end("memory_execerror Abort!!!\n");
}

void trace_log(int level, const char *fmt, ...) {
    if (debug_level < level || debug_log == nullptr)
        return;
    // The listener and its per-client processes share the log: a line goes
    // out in one write(2), so no other process's line can land inside it.
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    char *line = small;
    if (size_t(n) >= sizeof small) {
        line = static_cast<char *>(malloc(size_t(n) + 1));
        if (line == nullptr)
            return;
        va_start(ap, fmt);
        vsnprintf(line, size_t(n) + 1, fmt, ap);
        va_end(ap);
    }
    fflush(debug_log); // nothing of a report may stay behind the line
    int fd = fileno(debug_log);
    if (fd < 0) { // a stream without a descriptor holds the line whole itself
        fwrite(line, 1, size_t(n), debug_log);
        fflush(debug_log);
    }
    for (size_t done = 0; fd >= 0 && done < size_t(n);) {
        ssize_t w = write(fd, line + done, size_t(n) - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += size_t(w);
    }
    if (line != small)
        free(line);
}

FILE *open_debug_log(const char *path) {
    // Mode 0600 and no link following: the log holds user names and
    // statements, and root creates it in a directory others may write to.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // An older log may still carry wider permissions.
    if (fchmod(fd, 0600) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    // Forked children keep writing through this descriptor.
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}
