// The query lists of one parsed statement, their constructors, and the
// dispatch to the statement operations.
#pragma once

#include "query.h"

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
