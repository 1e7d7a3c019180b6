// Bytes of a file written as hex, for comparing layouts in test output.
#pragma once

#include <cstdio>
#include <string>

namespace stg {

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
