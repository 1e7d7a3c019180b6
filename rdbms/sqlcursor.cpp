// The cursors of a per-client process and the routing of a command text to
// the engine adapter, with the reply handler its outcome calls for.
#include "sqlcursor.h"

#include "charmap.h"
#include "errstdou.h"
#include "nodename.h"
#include "secrets.h"
#include "symbol.h"
#include "vesklite.h"

#include <cstring>

SqlCursor *cursor_table[MAX_CURSORS + 1];

SqlCursor *LocDbInit(int cu) {
    if (cu < 1 || cu > MAX_CURSORS)
        execerror("LocDbInit", "invalid cursor number: %d", cu);
    if (cursor_table[cu] == nullptr) {
        auto *c = static_cast<SqlCursor *>(emalloc(int(sizeof(SqlCursor))));
        c->CU = cu;
        c->IOD = 0;
        cursor_table[cu] = c;
    }
    return cursor_table[cu];
}

SqlCursor *init_cursor(int cu) {
    trace_log(2, "Init cursor: %d\n", cu);
    return LocDbInit(cu);
}

void db_cmd(SqlCursor *c, char *text, const DbHandler &on_result, const DbHandler &on_processed,
            const DbHandler &on_error) {
    if (text == nullptr || text[0] == '\0')
        return;
    map_chars(text, text, map_to_db, int(strlen(text)));
    // A connect text may carry a database login.
    if (!is_connect_text(text))
        trace_log(1, "db_cmd: <%s>\n", text);
    LocDbDispatch(c, text, on_result, on_processed, on_error);
}

void LocDbDispatch(SqlCursor *c, char *text, const DbHandler &on_result,
                   const DbHandler &on_processed, const DbHandler &on_error) {
    LocDbCmd(c, text);
    const DbHandler *h = nullptr;
    switch (c->AC) {
    case AC_RESULT:
        h = &on_result;
        break;
    case AC_DONE:
        h = &on_processed;
        break;
    case AC_ERROR:
        h = &on_error;
        break;
    default:
        break;
    }
    if (h != nullptr && *h)
        (*h)(c);
}

int db_fetch(SqlCursor *c) {
    LocDbFetch(c);
    return c->SQLERR;
}

void db_describe(SqlCursor *c) {
    LocDbDescribe(c);
}

bool is_remote() {
    return OwnAID > 1;
}
