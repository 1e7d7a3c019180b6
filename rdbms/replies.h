// Replies of corvane mode: result, describe, processed and error replies and
// the small fixed ones, each for the session it answers. Nothing here
// flushes; the command loop does.
#pragma once

#include "session.h"
#include "sqlcursor.h"
#include "tup.h"

constexpr int RESULT_VALUE_SLOTS = 62500; // converted values one result reply holds
constexpr int DESCR_TYPES = 11;
constexpr int DESCR_FIELDS = 6;

void collect_result(CorvaneSession &s, SqlCursor *c);
void send_result_header(CorvaneSession &s, SqlCursor *c, int status, const char *message, int final,
                        int rec_mode);
void send_result_reply(CorvaneSession &s, SqlCursor *c, int status, const char *message, int final,
                       TupElement **slots, int rows, int columns, int rec_mode);
void send_describe_reply(CorvaneSession &s, SqlCursor *c);
// The statement is the text that ran, as the dispatcher rewrote it: the
// error reply quotes it, and neither reply logs what a connect text did.
void send_processed_reply(const CorvaneSession &s, SqlCursor *c, const char *statement);
void send_error_reply(const CorvaneSession &s, SqlCursor *c, const char *statement);
void send_security_error(const char *text);
void send_syncronized(const CorvaneSession &s);
void load_descr_names();

// The error reply for a statement that is not run because text of it was
// lost on the way in (an element cut or dropped for length).
void send_lost_text_error(const CorvaneSession &s, const char *statement);
// The error reply for a statement that is not run, with the reason as its text.
void send_not_run_error(const CorvaneSession &s, const char *statement, const char *why);

// -1 when a reply ends the client's batch or stands alone, else 0.
int last_reply_mark(const CorvaneSession &s);
