// Engine adapter: runs a command text of a cursor against veskd through
// libvesk, answers the gateway's own builtins, and turns the cursor's result
// into column descriptors and rows.
#pragma once

#include "sqlcursor.h"

struct veskResult;

constexpr int CONNECT_NAME_SIZE = 128;

// One result per cursor number; slot 0 is the dispatcher's (blob buffer)
// and is never touched here.
extern veskResult *loc_results[MAX_CURSORS + 1];
extern char connect_db[CONNECT_NAME_SIZE];   // database of the last CONNECT
extern char connect_host[CONNECT_NAME_SIZE]; // host of the last CONNECT; empty: local
// The last command described a table; see in_describe_mode.
extern bool describe_mode;
// Seconds a CONNECT waits for the engine to accept before it gives up.
extern int connect_timeout_seconds;

// Runs text (changed in place) on the cursor; returns its SQLERR.
int LocDbCmd(SqlCursor *c, char *text);
void reset_cursor(SqlCursor *c);
// 1 a builtin ran, 0 an empty text, -1 no builtin matches.
int run_builtin(SqlCursor *c, char *text);
// 1 an engine list produced its result, 0 text is no list request, -1 failed.
int vesk_builtin(SqlCursor *c, char *text);
void loc_db_error(SqlCursor *c);
// Closes the cursor's engine connection; 0.
int loc_db_release(SqlCursor *c);
// Storing a blob does nothing on this engine; 0.
int loc_store_blob(SqlCursor *c, const char *w1, const char *w2, const char *w3, const char *w4);

// Builtin handlers; failure leaves SQLERR nonzero. The result nobody reads.
int builtin_connect(SqlCursor *c, char *arg);
int builtin_release(SqlCursor *c, char *arg);
int builtin_create_db(SqlCursor *c, char *arg);
int builtin_drop_db(SqlCursor *c, char *arg);
int builtin_shutdown(SqlCursor *c, char *arg);
int builtin_reload(SqlCursor *c, char *arg);
int builtin_setsavepoint(SqlCursor *c, char *arg);
int builtin_backtosavepoint(SqlCursor *c, char *arg);

// Describe mode holds for the cursor whose command set it, until the next
// command of any cursor.
bool in_describe_mode(const SqlCursor *c);

// Descriptors and rows of the cursor's result.
void LocDbDescribe(SqlCursor *c);
void describe_mode_fields(SqlCursor *c);
int LocDbFetch(SqlCursor *c);
int describe_mode_fetch(SqlCursor *c);
// Gateway column type of an engine field type.
int sql_map_type(int engine_type);
// Clears the descriptors' value pointers before the result they point into goes.
void forget_values(SqlCursor *c);
