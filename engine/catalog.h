// Catalog listings and database create/drop.
#pragma once

int veskListDBs(int sock);
int veskListTables(int sock, const char *db);
void veskListFields(int sock, const char *table, const char *db);
void createDatabase(int sock, const char *db);
void dropDatabase(int sock, const char *db);
