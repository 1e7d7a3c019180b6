// Byte order of every number veskd keeps in a file or sends on the wire:
// little-endian, fixed width (4 bytes for an int, 8 for a double's bits),
// whatever the host. Nothing else in the engine does byte arithmetic, and
// no struct is ever written as it lies in memory. The forms that take a
// buffer's size assert that the number lies inside it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline void encodeFixed32(unsigned char *dst, uint32_t value) {
    dst[0] = static_cast<unsigned char>(value & 0xff);
    dst[1] = static_cast<unsigned char>((value >> 8) & 0xff);
    dst[2] = static_cast<unsigned char>((value >> 16) & 0xff);
    dst[3] = static_cast<unsigned char>((value >> 24) & 0xff);
}

inline uint32_t decodeFixed32(const unsigned char *src) {
    return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
           (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

inline void encodeFixed64(unsigned char *dst, uint64_t value) {
    for (int i = 0; i < 8; i++)
        dst[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t decodeFixed64(const unsigned char *src) {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++)
        value |= static_cast<uint64_t>(src[i]) << (8 * i);
    return value;
}

inline void encodeInt32(unsigned char *dst, int32_t value) {
    encodeFixed32(dst, static_cast<uint32_t>(value));
}

inline int32_t decodeInt32(const unsigned char *src) {
    return static_cast<int32_t>(decodeFixed32(src));
}

// A double travels as the 8 bytes of its IEEE-754 bits.
inline void encodeDouble(unsigned char *dst, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    encodeFixed64(dst, bits);
}

inline double decodeDouble(const unsigned char *src) {
    uint64_t bits = decodeFixed64(src);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// The int at offset at of a record of size bytes.
inline void encodeInt32At(unsigned char *record, size_t size, size_t at, int32_t value) {
    assert(at <= size && size - at >= 4);
    (void)size;
    encodeInt32(record + at, value);
}

inline int32_t decodeInt32At(const unsigned char *record, size_t size, size_t at) {
    assert(at <= size && size - at >= 4);
    (void)size;
    return decodeInt32(record + at);
}
