// Weak stand-ins: without the engine adapter every command fails and there
// is nothing to describe or fetch.
#include "adapter_pending.h"

#include "errstdou.h"
#include "sqlcursor.h"
#include "symbol.h"

#include <cstdio>

// Cursors are numbered 1 to 5 and index the table directly, leaving slot 0 unused. Each is
// allocated on first use, and later calls with that number return the same cursor. The range check
// relies on execerror not returning.
__attribute__((weak)) SqlCursor *LocDbInit(int number) {
    static SqlCursor *table[6];
    if (number < 1 || number > 5)
        execerror("LocDbInit", "invalid cursor number: %d", number);
    if (table[number] == nullptr) {
        table[number] = static_cast<SqlCursor *>(emalloc(int(sizeof(SqlCursor))));
        table[number]->CU = number;
    }
    return table[number];
}

// The failure is left in the cursor as well as returned, so callers can check either.
__attribute__((weak)) int LocDbCmd(SqlCursor *c, char *) {
    c->AC = AC_ERROR;
    c->SQLERR = -1;
    c->PR = c->FI = 0;
    snprintf(c->errtext, sizeof c->errtext, "%s", "No engine adapter");
    return c->SQLERR;
}

__attribute__((weak)) void LocDbDescribe(SqlCursor *) {}

__attribute__((weak)) int LocDbFetch(SqlCursor *c) {
    c->SQLERR = 1403;
    return c->SQLERR;
}

__attribute__((weak)) int loc_db_release(SqlCursor *) {
    return 0;
}
