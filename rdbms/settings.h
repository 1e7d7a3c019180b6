// What start-up decides for every unit of the gateway: the program's title,
// the backend it fronts and that backend's row-id column, and whether a
// transaction stands open (-a, then xset trans).
#pragma once

constexpr const char *SQLSRV_TITLE = "Tandel's Querydock";

// The backend this build fronts: 7, the SQL engine. The other backends'
// variants of the suite's commands are not built, so it is fixed here.
constexpr int rdbms_type = 7;
extern const char *rowid_name; // empty for the SQL engine
extern int transaction_open;
