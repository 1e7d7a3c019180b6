// Replies of corvane mode: result, describe, processed and error replies and
// the small fixed ones. Nothing here flushes; the command loop does.
#pragma once

#include "sqlcursor.h"
#include "tup.h"

constexpr int RESULT_VALUE_SLOTS = 62500; // converted values one result reply holds
constexpr int DESCR_TYPES = 11;
constexpr int DESCR_FIELDS = 6;

extern int record_mode;      // 0 element mode, -1 record mode
extern char field_separator; // of record-mode lines
extern char last_table[80];  // sent once with the next result or describe reply

struct DescrField {
    char name[40];
    int type;
    int width;
};
extern char *descr_type[DESCR_TYPES];
extern DescrField descr_fields[DESCR_FIELDS];

void collect_result(SqlCursor *c);
void send_result_header(SqlCursor *c, int status, const char *message, int final, int rec_mode);
void send_result_reply(SqlCursor *c, int status, const char *message, int final, TupElement **slots,
                       int rows, int columns, int rec_mode);
void send_describe_reply(SqlCursor *c);
void send_processed_reply(SqlCursor *c);
void send_error_reply(SqlCursor *c);
void send_security_error(const char *text);
void send_syncronized();
void load_descr_names();

// The error reply for a statement that is not run because text of it was
// lost on the way in (an element cut or dropped for length).
void send_lost_text_error(const char *statement);
// The error reply for a statement that is not run, with the reason as its text.
void send_not_run_error(const char *statement, const char *why);

// -1 when a reply ends the client's batch or stands alone, else 0.
int last_reply_mark();
