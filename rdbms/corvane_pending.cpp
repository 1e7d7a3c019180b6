// Weak stand-ins for the routing layer and the engine adapter, so that the
// gateway links before those units are there: every statement fails.
#include "routing.h"

#include "symbol.h"

#include <cstdio>

__attribute__((weak)) SqlCursor *init_cursor(int number) {
    static SqlCursor *cursors[6];
    if (cursors[number] == nullptr) {
        cursors[number] = static_cast<SqlCursor *>(emalloc(int(sizeof(SqlCursor))));
        cursors[number]->CU = number;
    }
    return cursors[number];
}

__attribute__((weak)) void db_cmd(SqlCursor **cursor, char *text, ReplyHandler,
                                  ReplyHandler, ReplyHandler on_error) {
    if (text == nullptr || text[0] == '\0')
        return;
    SqlCursor *c = *cursor;
    c->AC = AC_ERROR;
    c->SQLERR = -1;
    snprintf(c->errtext, sizeof c->errtext, "%s", "No database adapter in this build");
    on_error(cursor);
}

__attribute__((weak)) int db_fetch(SqlCursor **cursor) { return (*cursor)->SQLERR = 1403; }
__attribute__((weak)) void db_describe(SqlCursor **) {}
__attribute__((weak)) int loc_store_blob(SqlCursor *, const char *, const char *, const char *,
                                         const char *) {
    return 0;
}
