// The cursor table and the engine adapter as the omra loop calls them.
// adapter_pending.cpp holds weak stand-ins until the adapter's units are
// linked; move these declarations to the adapter's headers then.
#pragma once

struct SqlCursor;

SqlCursor *LocDbInit(int number);
int LocDbCmd(SqlCursor *c, char *text);
void LocDbDescribe(SqlCursor *c);
int LocDbFetch(SqlCursor *c);
int loc_db_release(SqlCursor *c);
