// What the corvane side calls in the cursor and routing layer and the engine
// adapter. corvane_pending.cpp holds weak stand-ins until those units are
// linked in; move each declaration to its unit's header
// when the unit arrives.
#pragma once

#include "sqlcursor.h"

// A reply function: takes the cursor that db_cmd was given.
using ReplyHandler = void (*)(SqlCursor **cursor);

SqlCursor *init_cursor(int number);
// Runs text (translated in place) on the cursor, then calls at most one handler.
void db_cmd(SqlCursor **cursor, char *text, ReplyHandler on_result, ReplyHandler on_processed,
            ReplyHandler on_error);
int db_fetch(SqlCursor **cursor);    // SQLERR: 0 a row, 1403 no more rows
void db_describe(SqlCursor **cursor); // fills desc and FI
int loc_store_blob(SqlCursor *cursor, const char *w1, const char *w2, const char *w3,
                   const char *w4);
