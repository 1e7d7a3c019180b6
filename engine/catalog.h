// Catalog listings and database create/drop.
#pragma once

// One limit for every database name that arrives: what the table cache and
// the access file can hold.
constexpr int MAX_DB_NAME_LEN = 19;

// 0 when db names a database; -1 with errorBuffer set otherwise.
int veskInit(const char *db);

int veskListDBs(int sock);
int veskListTables(int sock, const char *db);
void veskListFields(int sock, const char *table, const char *db);
void createDatabase(int sock, const char *db);
void dropDatabase(int sock, const char *db);

// 1 when a table name may become a path component: a letter, then letters,
// digits and '_', at most 19 characters in all.
int isIdentifierName(const char *name);

// 1 when a client's database name may select, create or drop a database:
// 1 to MAX_DB_NAME_LEN bytes, not "." or "..", no '/' and no control byte.
// Any directory name that fits is reachable, whatever its shape.
int usableDbName(const char *name);
