// The command dispatcher of corvane mode: recognises the suite's command
// words, rewrites them into SQL and runs every statement of a session on its
// cursor 1.
#pragma once

#include "session.h"
#include "sqlcursor.h"

constexpr int BLOB_MAX_SIZE = 16 * 1024 * 1024; // largest upload send_blob accepts

// Runs one statement of the session. The text is rewritten in place; a text
// other than the session's statement buffer is first copied there, since a
// rewrite may make it longer.
void dispatch_command(CorvaneSession &s, char *text);
// 0 when text now holds a statement to run, -1 when the setting was applied.
int xset_command(CorvaneSession &s, char *text, const char *rest);
void build_describe_select(CorvaneSession &s, char *text);
// Sets last_table from the word after the first " from "; true when one matched.
bool last_table_or_view(CorvaneSession &s, const char *text);
void lock_rows_for_update(CorvaneSession &s, SqlCursor *c, char *text, const char *table,
                          const char *ids, const char *column);
void ignore_reply(SqlCursor *c);
void set_blob_limit(CorvaneSession &s, SqlCursor *c);
void reset_blob_limit(CorvaneSession &s, SqlCursor *c);
