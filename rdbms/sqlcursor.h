// A cursor of a per-client process: state of the last command, its column
// descriptors, its texts, the record buffer of omra mode and its own engine
// connection; and the routing of a command text to the engine adapter.
#pragma once

#include "tevtcp.h"

#include <functional>

enum CursorState {
    AC_RESULT = 1,
    AC_DONE = 2,
    AC_ERROR = 3,
    AC_RESET = 4,
    AC_REFUSED = 5,
};

constexpr int MAX_CURSORS = 5;      // cursor numbers run from 1 to MAX_CURSORS
constexpr int SQL_NOT_FOUND = 1403; // SQLERR after the last row
constexpr int CURSOR_TEXT_SIZE = 256;
constexpr int FIELD_NAME_MAX = 30;

struct FieldDesc {
    char *value; // the current row's text; owned by the adapter's result
    int type;    // gateway column type 1 to 11; 0 ends the array
    int width;
    int flag;
    int length;
    int scale;
    char name[FIELD_NAME_MAX + 2];
};

struct SqlCursor {
    int IOD; // client socket of omra mode
    int CU;
    int AC;
    int PR;
    int FI;
    int SQLERR;
    FieldDesc *desc; // FI + 1 entries from the tracked allocator
    char msgtext[CURSOR_TEXT_SIZE];
    char errtext[CURSOR_TEXT_SIZE];
    TevRecord recbuf;
    int dbsock; // 0: no engine connection; negative: the last attempt failed
};

extern SqlCursor *cursor_table[MAX_CURSORS + 1]; // slot 0 unused

// The cursor of number cu, created on first use; a number outside 1 to
// MAX_CURSORS ends the process.
SqlCursor *LocDbInit(int cu);
// LocDbInit with a trace line at debug level 2.
SqlCursor *init_cursor(int cu);

// A reply handler; it runs inside db_cmd with the cursor that db_cmd got.
// A caller binds what else its reply needs (the session, the statement).
using DbHandler = std::function<void(SqlCursor *c)>;

// Runs text (translated in place to the database's character set) on the
// cursor, then calls on_result (AC 1), on_processed (AC 2) or on_error (AC 3);
// an empty text calls none. A null handler is skipped.
void db_cmd(SqlCursor *c, char *text, const DbHandler &on_result, const DbHandler &on_processed,
            const DbHandler &on_error);
// db_cmd without translation and trace: the adapter's side.
void LocDbDispatch(SqlCursor *c, char *text, const DbHandler &on_result,
                   const DbHandler &on_processed, const DbHandler &on_error);
// Points the descriptors' values at the next row: 0, or SQL_NOT_FOUND.
int db_fetch(SqlCursor *c);
// Rebuilds desc and FI for the cursor's current result.
void db_describe(SqlCursor *c);
// True for a client kind that a remote gateway would serve; this gateway
// serves every client through its own engine adapter.
bool is_remote();
