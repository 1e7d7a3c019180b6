// Big-endian codec of the gateway's wire records: the element protocol's
// header words, values, sizes and counts, and the value lengths of an omra
// row body. Contract:
// - every number is a signed 32-bit two's complement value in exactly four
//   bytes, most significant byte first, whatever the host's byte order;
// - the bytes between numbers (element data, row texts) are never reordered;
// - the caller guarantees that the four bytes at `at` lie inside the buffer
//   it names; debug builds check that with assert, release builds trust it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t BE32_SIZE = 4;

inline void put_be32(std::span<unsigned char> out, size_t at, int32_t v) {
    assert(at <= out.size() && out.size() - at >= BE32_SIZE);
    uint32_t u = uint32_t(v);
    out[at] = uint8_t(u >> 24);
    out[at + 1] = uint8_t(u >> 16);
    out[at + 2] = uint8_t(u >> 8);
    out[at + 3] = uint8_t(u);
}

inline int32_t get_be32(std::span<const unsigned char> in, size_t at) {
    assert(at <= in.size() && in.size() - at >= BE32_SIZE);
    return int32_t(uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8 |
                   uint32_t(in[at + 3]));
}
