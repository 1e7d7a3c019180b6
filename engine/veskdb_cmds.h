// The statements that change a database, for the client on sock: a statement
// that succeeds has sent its replies there; one that fails returns -1 with
// errorBuffer set, and the dispatch sends the error.
#pragma once

#include "query.h"

int veskCreate(int sock, const char *table, FieldDef *fields, const char *db);
int veskDrop(int sock, const char *table, const char *db);
int veskInsert(int sock, const char *table, FieldDef *fields, const char *db);
int veskDelete(int sock, const char *table, Cond *conds, const char *db);
int veskUpdate(int sock, const char *table, FieldDef *fields, Cond *conds, const char *db);
