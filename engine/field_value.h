// The value bytes of one field slot in a row or key record (no has-value
// byte): an INT or REAL in 4 or 8 little-endian bytes, a CHAR(n) text
// NUL-padded to n bytes.
#pragma once

#include <cstdint>

#include "query.h"

// A text is cut to length; the bytes are not cleared first.
void putFieldValue(unsigned char *dst, const Value *value, int length);
int32_t getFieldInt(const unsigned char *src);
double getFieldReal(const unsigned char *src);
