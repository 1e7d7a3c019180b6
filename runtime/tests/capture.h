// Runs runtime code whose output goes to standard error, or which ends the
// process, and hands back what it wrote and how it ended.
#pragma once

#include <functional>
#include <string>

struct Captured {
    int status = -1; // wait status of the child (run_in_child only)
    std::string err; // bytes written to standard error
};

// Forks; the child runs body with standard error in a file, then exits 0
// unless body ended it. No core files.
Captured run_in_child(const std::function<void()> &body);

// Runs body in this process with standard error sent to a file.
std::string capture_stderr(const std::function<void()> &body);

std::string slurp(const std::string &path);
