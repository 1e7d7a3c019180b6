// Catalog listings and database create/drop.
#pragma once

int veskListDBs(int sock);
int veskListTables(int sock, const char *db);
void veskListFields(int sock, const char *table, const char *db);
void createDatabase(int sock, const char *db);
void dropDatabase(int sock, const char *db);

// 1 when a database or table name may become a path component: a letter,
// then letters, digits and '_', at most 19 characters in all.
int isIdentifierName(const char *name);
