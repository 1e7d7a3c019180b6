// The value bytes of one field slot, as the row and key files hold them.
#include "field_value.h"

#include <cassert>
#include <cstring>

#include "coding.h"

void putFieldValue(unsigned char *dst, const Value *v, int length) {
    // A number is only ever bound to a field of its own width.
    assert(v->type != VALUE_INT || length == 4);
    assert(v->type != VALUE_REAL || length == 8);
    switch (v->type) {
    case VALUE_INT:
        encodeInt32(dst, v->val.intVal);
        break;
    case VALUE_REAL:
        encodeDouble(dst, v->val.realVal);
        break;
    case VALUE_CHAR:
        if (v->val.charVal)
            memcpy(dst, v->val.charVal, strnlen(v->val.charVal, length));
        break;
    default:
        break;
    }
}

int32_t getFieldInt(const unsigned char *src) {
    return decodeInt32(src);
}

double getFieldReal(const unsigned char *src) {
    return decodeDouble(src);
}
