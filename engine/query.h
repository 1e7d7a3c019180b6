// The records of one parsed statement, as the parser builds them and the
// statements read them: names, literal Values, fields, conditions, ORDER BY
// items and FROM tables, with their type and operator codes.
#pragma once

#include <cstdint>

enum {
    VALUE_INT = 1,
    VALUE_CHAR = 2,
    VALUE_REAL = 3,
    VALUE_IDENT = 4,
    VALUE_NULL = 5,
};

enum { OP_EQ = 1, OP_LT, OP_GT, OP_NE, OP_LE, OP_GE, OP_LIKE, OP_NOT_LIKE };
enum { BOOL_AND = 1, BOOL_OR = 2 };

constexpr int FIELD_NOT_NULL = 1;
constexpr int FIELD_PRIMARY_KEY = 2;

// Token codes of the ORDER BY directions, as the grammar numbers them.
constexpr int ORDER_ASC = 279;
constexpr int ORDER_DESC = 280;

constexpr int IDENT_LEN = 20; // an Ident part: at most 20 characters
constexpr int NAME_LEN = 20;  // a stored name: 19 characters and a NUL

struct Ident {
    char table[IDENT_LEN + 1];
    char name[IDENT_LEN + 1];
};

struct Value {
    union {
        int32_t intVal;
        char *charVal;
        double realVal;
        Ident *identVal;
    } val;
    int type;
    int nullFlag;
    int literalLength;
    // An int literal beyond 32 bits is clamped in intVal; a REAL field still
    // gets its own value, kept here.
    int clamped;
    double literalReal;
};

struct FieldDef {
    char table[NAME_LEN];
    char name[NAME_LEN];
    Value *value;
    int type;
    int length;
    int spare;
    int flags;
    FieldDef *next;
};

struct Cond {
    char table[IDENT_LEN + 1];
    char name[IDENT_LEN + 1];
    Value *value;
    int op;
    int link;
    int type;
    int length;
    Cond *next;
};

struct OrderItem {
    char table[IDENT_LEN + 1];
    char name[IDENT_LEN + 1];
    int direction;
    int type;
    int length;
    OrderItem *next;
};

struct TableRef {
    char name[NAME_LEN];
    TableRef *next;
};

// The Values of row data, made and released by the query-list unit
// (vesk_proc.cpp), whose allocations the debug trace names.
Value *fillValue(const unsigned char *bytes, int type, int length);
Value *nullValue();
void freeValue(Value *v);
