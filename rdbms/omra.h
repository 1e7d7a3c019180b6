// The request loop of an omra per-client process: "U" logs in, "C" runs a
// statement, "H" describes and "W" fetches a cursor, each answered with
// records of the lower-case type.
#pragma once

struct SqlCursor;

constexpr int OMRA_COLUMN_SIZE = 54; // one column of an "h" body
constexpr int OMRA_BLOB_TYPE = 10;

// Set once a "U" has succeeded; until then "C", "H" and "W" are refused.
extern bool omra_logged_in;

void omra_loop(int sock);
void omra_dispatch(SqlCursor *c);
void omra_user_login(SqlCursor *c);
void omra_describe_reply(SqlCursor *c, char type);
void omra_row_reply(SqlCursor *c, char type);
void omra_cmd_reply(SqlCursor *c, char type);
