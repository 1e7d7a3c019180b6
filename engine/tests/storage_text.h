// Small text helpers of the storage tests.
#pragma once

#include <cstdio>
#include <string>

namespace stg {

// "t3" for ("t", 3).
inline std::string numbered(const char *prefix, int i) {
    char b[32];
    snprintf(b, sizeof b, "%s%d", prefix, i);
    return b;
}

// Bytes of a file written as hex, for comparing layouts in test output.
inline std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

} // namespace stg
