// Runs a piece of runtime code in a child with standard error captured, and
// reports what it wrote and how it ended.
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int temp_file(std::string &path) {
    char name[] = "/tmp/runtime-capture-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    return fd;
}

} // namespace

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Captured run_in_child(const std::function<void()> &body) {
    std::string path;
    int fd = temp_file(path);
    // Without this the child would inherit unwritten buffers and write them a second time at its
    // own flush.
    fflush(nullptr);
    Captured c;
    pid_t pid = fork();
    if (pid == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        dup2(fd, 2);
        close(fd);
        body();
        fflush(nullptr);
        _exit(0);
    }
    close(fd);
    if (pid > 0)
        waitpid(pid, &c.status, 0);
    c.err = slurp(path);
    unlink(path.c_str());
    return c;
}

std::string capture_stderr(const std::function<void()> &body) {
    std::string path;
    int fd = temp_file(path);
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    body();
    fflush(stderr);
    // Flushed just before, so buffered text lands in the file and not on the restored descriptor.
    dup2(saved, 2);
    close(saved);
    std::string out = slurp(path);
    unlink(path.c_str());
    return out;
}
