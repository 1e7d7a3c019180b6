// The command dispatcher of corvane mode: recognises the suite's command
// words, rewrites them into SQL and runs every statement on cursor 1.
#pragma once

#include "sqlcursor.h"

constexpr int BLOB_MAX_SIZE = 16 * 1024 * 1024; // largest upload send_blob accepts

extern int blob_limit;

// The rule of every command word: 0 when one text is a prefix of the other,
// ASCII letters folded; 1 when they differ or either is empty.
int prefix_compare(const char *a, const char *b);

// Runs one statement. The text is rewritten in place; a text other than the
// statement buffer is first copied there, since the error reply quotes it.
void dispatch_command(char *text);
// 0 when text now holds a statement to run, -1 when the setting was applied.
int xset_command(char *text, const char *rest);
void build_describe_select(char *text);
// Sets last_table from the word after the first " from "; true when one matched.
bool last_table_or_view(const char *text);
void lock_rows_for_update(SqlCursor *c, char *text, const char *table, const char *ids,
                          const char *column);
void ignore_reply(SqlCursor *c);
void set_blob_limit(SqlCursor *c);
void reset_blob_limit(SqlCursor *c);
