// The query lists of one parsed statement, their constructors, the dispatch
// to the statement operations, and the engine's error buffer.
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
constexpr int ERROR_BUFFER_SIZE = 200;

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

template <typename T> struct QueryList {
    T *head = nullptr;
    T *tail = nullptr;
};

extern QueryList<TableRef> tableList;
extern QueryList<FieldDef> fieldList;
extern FieldDef *fieldValueCursor;
extern QueryList<Cond> condList;
extern QueryList<OrderItem> orderList;

extern int queryType;
extern int wildcardFlag;
extern int distinctFlag;
extern int havePrimaryKey;
extern const char *currentDB;

// Column-definition state of CREATE TABLE between the grammar's rules: the
// NUM text of CHAR(n) (freed by veskClean when a parse fails before the
// column is added) and the flags of the column being read.
extern char *charLengthText;
extern int notNullFlag;
extern int primaryKeyFlag;

extern char errorBuffer[ERROR_BUFFER_SIZE];

// Writes a failure text into errorBuffer (cut to fit) and, at the error
// debug level, a copy of it with a newline.
void setErrorText(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Parses and runs one query for the client on sock: every reply of the
// statement, the parse errors included, goes there.
void veskParseQuery(const char *query, int sock);
void setCurrentDB(const char *db);
void veskProcessQuery(int sock);
void veskClean();

// Null after the error reply to sock when a given part is over IDENT_LEN
// characters.
Ident *veskCreateIdent(int sock, const char *table, const char *name);
// A literal from its token text; a CHAR token keeps its quotes and escapes,
// and length is that token's length as written.
Value *veskCreateValue(const char *text, int type, int length);
Value *veskCreateIdentValue(Ident *ident);
Value *fillValue(const unsigned char *bytes, int type, int length);
Value *nullValue();
void freeValue(Value *v);
int unescapeChar(int c);

// The builders take over the Ident (and veskAddTable the text) whatever
// they return; a Value handed over belongs to its list from then on. -1
// means the error reply has been sent to sock and the parse must stop.
int veskAddField(int sock, Ident *ident, int typeToken, const char *lengthText, int notNull,
                 int primaryKey);
void veskAddFieldValue(Value *value);
void veskAddCond(Ident *ident, int op, Value *value, int link);
void veskAddOrder(Ident *ident, int direction);
int veskAddTable(int sock, char *text);
