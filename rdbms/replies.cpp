// Corvane mode's replies: result, describe, processed and error replies, the
// login-refusal and the fixed ones, built element by element into the send
// buffer under the settings of the session they answer.
#include "replies.h"

#include "charmap.h"
#include "errstdou.h"
#include "secrets.h"
#include "settings.h"
#include "sqltype.h"
#include "strfile.h"
#include "strs.h"
#include "tup.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The type names of the describe reply and its six columns, from the string
// file at start-up.
struct DescrField {
    char name[40];
    int type;
    int width;
};
// Indexed by column type minus 1. The texts are heap copies that load_descr_names owns and
// replaces; an entry is null until it has run.
char *descr_type[DESCR_TYPES];
DescrField descr_fields[DESCR_FIELDS] = {
    {"", 4, 32}, {"", 4, 13}, {"", 9, 3}, {"", 9, 3}, {"", 9, 2}, {"", 9, 1},
};

// Work areas of the reply being built; nothing in them outlives it.
TupElement *value_slots[RESULT_VALUE_SLOTS];
// Display width per column of the current result. Sized by the result's
// column count, so no result is too wide for it.
std::vector<int> max_width;

constexpr int NUMERIC_TEXT = 500; // numeric value texts hold at most 499 characters
constexpr int LINE_SIZE = 10000;  // one record-mode line
constexpr const char *TRUNCATED = "Truncated output";

void send_str(const char *text, int map) {
    send_free_tup(add_tup_str(text, -1, map));
}

// The caller must have sized max_width beyond col, since the index is not checked. A length of -1,
// which convert_value gives for a null, leaves the width alone, as widths start at 0.
void raise_width(int col, int len) {
    if (len > max_width[size_t(col)])
        max_width[size_t(col)] = len;
}

// Index of the column named name, -1 when none is (an empty name matches none).
int column_named(const SqlCursor *c, const char *name) {
    if (name[0] == '\0')
        return -1;
    for (int i = 0; i < c->FI; i++)
        if (strcmp(c->desc[i].name, name) == 0)
            return i;
    return -1;
}

// One value of the current row as the element that carries it; len gets its
// display length.
TupElement *convert_value(const CorvaneSession &s, const FieldDesc &d, int *len) {
    // A column without a value is treated as empty text, so the code below needs no further null
    // test.
    const char *v = d.value != nullptr ? d.value : "";
    int w = d.width;
    if (is_numeric_type(d.type)) {
        char text[NUMERIC_TEXT];
        TupElement *e;
        if (d.scale == 0) {
            *len = trim_copy(v, w < NUMERIC_TEXT - 1 ? w : NUMERIC_TEXT - 1, text);
            e = add_tup_int(text, -1);
        } else {
            char trimmed[NUMERIC_TEXT];
            trim_copy(v, NUMERIC_TEXT - 1, trimmed);
            // A blank value stays empty text and does not become a zero. Otherwise the number is
            // rounded to the column's scale: "3.14159" with scale 2 gives "3.14", or "3,14" when
            // number_style is set.
            text[0] = '\0';
            if (trimmed[0] != '\0') {
                snprintf(text, sizeof text, "%.*f", d.scale, strtod(trimmed, nullptr));
                if (s.number_style != 0)
                    if (char *dot = strchr(text, '.'))
                        *dot = ',';
            }
            e = add_tup_flt(text);
            *len = e->tup_type == TUP_NULL ? -1 : int(strlen(text));
        }
        // send_row_line prints the currency symbol right next to the amount, so the column must
        // have room for both: "12.50" with the symbol "EUR" needs 5 + 3 = 8 characters.
        if (d.type == 2)
            *len += int(strlen(s.curr_sym));
        return e;
    }
    if (d.type == 10) {
        // A record-mode line is plain text, so a blob shows only as a five-character marker there.
        // In the other mode its content is sent as a binary element.
        if (s.record_mode != 0) {
            *len = 5;
            return add_tup_str("*Blob", -1, 0);
        }
        *len = 0;
        // The adapter's values are texts: never copy past their end.
        return add_tup_bin(v, int(strnlen(v, size_t(w > 0 ? w : 0))));
    }
    TupElement *e = add_tup_str(v, w, 1);
    *len = e->tup_type == TUP_NULL ? -1 : e->value - 1;
    return e;
}

// Appends to a record-mode line; building stops at the line's end.
struct Line {
    // buf holds at most LINE_SIZE - 1 characters and the NUL, and len is the position of the next
    // one. send() empties the line, so one object serves many lines in turn.
    char buf[LINE_SIZE];
    int len = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len >= LINE_SIZE - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size_t(LINE_SIZE - len), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, not what it stored, so len is
        // capped at the last usable position: at 9990, a text of 20 gives 10010, which becomes
        // 9999. Without the cap, the size passed by a later call would wrap.
        len = n < 0 ? len : (len + n > LINE_SIZE - 1 ? LINE_SIZE - 1 : len + n);
    }
    void pad_to(int target) {
        // A target at or before the current position adds nothing; text already in the line is
        // never shortened.
        while (len < target && len < LINE_SIZE - 1)
            buf[len++] = ' ';
        buf[len] = '\0';
    }
    // Record lines keep their blanks: alignment is their point.
    void send() {
        buf[len] = '\0';
        send_free_tup(add_tup_str_raw(buf, -1, 0, 0));
        len = 0;
        buf[0] = '\0';
    }
};

// Reads max_width, so it must run after send_result_header has raised each width to at least the
// length of the column's name.
void send_title_line(const CorvaneSession &s, const SqlCursor *c, Line &line) {
    for (int i = 0; i < c->FI; i++) {
        char name[sizeof c->desc[i].name];
        map_chars(name, c->desc[i].name, map_to_client, 0);
        int w = max_width[size_t(i)];
        // With a tab as separator the client does the aligning, so names are neither centred nor
        // padded.
        if (s.field_separator == '\t') {
            line.add("%s\t", name);
            continue;
        }
        int start = line.len;
        int nlen = int(strlen(name));
        // Centres the name in its column, then fills up to one position past it, where the rows
        // have their separator. With width 10, "city" gets (10 - 4) / 2 = 3 blanks before it and 4
        // after it.
        line.pad_to(start + (w - nlen) / 2);
        line.add("%s", name);
        line.pad_to(start + w + 1);
    }
    line.send();
}

// Takes over the row's elements: each one is freed once its text is in the line, and its slot is
// cleared so that no stale pointer stays behind.
void send_row_line(const CorvaneSession &s, const SqlCursor *c, TupElement **row, Line &line) {
    char sep = s.field_separator;
    for (int i = 0; i < c->FI; i++) {
        TupElement *e = row[i];
        int w = max_width[size_t(i)];
        bool money = c->desc[i].type == 2;
        // Room for a numeric text of 499 characters, a currency symbol of 79 and the NUL, 579
        // bytes in all.
        char text[NUMERIC_TEXT + 80];
        // Numbers are aligned right and strings left, each followed by the separator: 42 in a
        // column of width 6 becomes four blanks, "42" and the separator. An element of another
        // type, such as a null, leaves its column blank but keeps the separator, so later columns
        // stay in place.
        switch (e->tup_type) {
        case TUP_NUMBER:
            if (money) {
                if (s.curr_pos != 0)
                    snprintf(text, sizeof text, "%s%ld", s.curr_sym, long(e->value));
                else
                    snprintf(text, sizeof text, "%ld%s", long(e->value), s.curr_sym);
                line.add("%*s%c", w, text, sep);
            } else {
                line.add("%*ld%c", w, long(e->value), sep);
            }
            break;
        case TUP_FLOAT_TEXT:
            if (money) {
                if (s.curr_pos != 0)
                    snprintf(text, sizeof text, "%s%s", s.curr_sym, tup_data(e));
                else
                    snprintf(text, sizeof text, "%s%s", tup_data(e), s.curr_sym);
                line.add("%*s%c", w, text, sep);
            } else {
                line.add("%*s%c", w, tup_data(e), sep);
            }
            break;
        case TUP_STRING:
            line.add("%-*s%c", w, tup_data(e), sep);
            break;
        default:
            line.add("%*s%c", w, "", sep);
            break;
        }
        free(e);
        row[i] = nullptr;
    }
    line.send();
}

} // namespace

// The first element of a reply: -1 tells the client that nothing more follows, 0 that replies of
// the pending batch are still to come.
int last_reply_mark(const CorvaneSession &s) {
    return s.pending_batch <= 0 ? -1 : 0;
}

void send_result_header(CorvaneSession &s, SqlCursor *c, int status, const char *message, int final,
                        int rec_mode) {
    // raise_width below indexes by column, so there must be an entry for each. Growing the vector
    // keeps the widths that collect_result has already measured from the values.
    if (max_width.size() < size_t(c->FI > 0 ? c->FI : 0))
        max_width.resize(size_t(c->FI), 0);
    send_msg_type();
    // Only twelve of the 13 elements are sent here, the column array being the twelfth. The caller
    // must add the rows, or a null for none, or the message stays incomplete.
    send_tup_array_header(13);
    send_tup_num(final && s.pending_batch <= 0 ? -1 : 0);
    // 4 and -12345 are the codes by which collect_result recognises a result handed over in parts.
    // They are no errors, so the client gets 0.
    send_tup_num(status == 4 || status == -12345 ? 0 : status);
    send_str(message, 1);
    send_tup_null();
    send_tup_num(rdbms_type);
    // This backend has no timestamp column (its name is ";") and no key name.
    int time_off = column_named(c, ";");
    int key_off = column_named(c, "");
    trace_log(3, "Fields: <%s> Time: <%s> Key: <%s>\n", c->FI > 0 ? c->desc[0].name : "", ";", "");
    trace_log(2, "Primary Key Off: %d, Time Stamp Off: %d\n", key_off, time_off);
    send_tup_num(time_off);
    send_tup_num(key_off);
    send_tup_num(rec_mode);
    send_tup_null();
    send_tup_null();
    send_str(s.last_table, 0);
    // The name belongs to one reply only. When a result goes out in parts, the first part carries
    // it and the later ones have an empty name.
    s.last_table[0] = '\0';
    trace_log(1, "last packet: %d\n", final);
    send_tup_array_header(c->FI);
    for (int i = 0; i < c->FI; i++) {
        const FieldDesc &d = c->desc[i];
        // Must come before the width is sent: in record mode the client gets the display width,
        // which has to cover the title as well as the values.
        raise_width(i, int(strlen(d.name)));
        send_tup_array_header(5);
        send_str(d.name, 1);
        send_tup_num(d.type);
        send_tup_num(rec_mode != 0 ? max_width[size_t(i)] : d.width);
        send_tup_num(d.scale);
        send_tup_num(d.flag);
    }
}

// slots holds the values row by row, column i of row r at r * columns + i. Both modes consume the
// elements and clear their slots, so the array can be filled again after the call.
void send_result_reply(CorvaneSession &s, SqlCursor *c, int status, const char *message, int final,
                       TupElement **slots, int rows, int columns, int rec_mode) {
    send_result_header(s, c, status, message, final, rec_mode);
    if (rows == 0) {
        send_tup_null();
        return;
    }
    if (rec_mode == 0) {
        send_tup_array_header(rows);
        for (int r = 0; r < rows; r++) {
            send_tup_array_header(columns);
            for (int i = 0; i < columns; i++) {
                send_free_tup(slots[r * columns + i]);
                slots[r * columns + i] = nullptr;
            }
        }
        return;
    }
    // Being static, the 10000-byte buffer stays off the stack. It is empty at each call, because
    // send() resets it after every line.
    static Line line;
    // One more than the rows, for the title line. Each line is a single string element here, not
    // an array of columns.
    send_tup_array_header(rows + 1);
    send_title_line(s, c, line);
    for (int r = 0; r < rows; r++)
        send_row_line(s, c, slots + r * columns, line);
}

// Describes the cursor, gathers its rows in value_slots and sends them as one reply. Rows are held
// back until the end because the row count, and in record mode the column widths, go out before
// the first value.
void collect_result(CorvaneSession &s, SqlCursor *c) {
    db_describe(c);
    // Status and message are copied before the first fetch, so what the fetches do to the cursor
    // does not reach the reply.
    int status = c->SQLERR;
    char message[sizeof c->errtext];
    snprintf(message, sizeof message, "%s", c->errtext);
    int fi = c->FI > 0 ? c->FI : 0;
    max_width.assign(size_t(fi), 0);
    int budget = RESULT_VALUE_SLOTS;
    int rows = 0;
    bool budget_out = false;
    // A statement without columns fetches nothing and gets a reply with a null in place of the
    // rows.
    while (fi > 0) {
        // Tested before the fetch, so a row is stored whole or not fetched at all. If there were
        // 10 slots, a result of 3 columns would stop after 3 rows with one slot left over.
        if (budget < fi) {
            budget_out = true;
            break;
        }
        int r = db_fetch(c);
        trace_log(2, "db_fetch returns: %d\n", r);
        if (r == 4 || r == -12345) {
            // Adapters of other backends hand a long result over in parts.
            send_result_reply(s, c, status, message, 0, value_slots, rows, fi, s.record_mode);
            // The next part starts afresh: it is described again, its widths are measured anew and
            // it fills value_slots from the start, which the reply above has emptied. Each part is
            // a complete message, marked 0 until the final one.
            collect_result(s, c);
            return;
        }
        if (r != 0)
            break;
        TupElement **row = value_slots + rows * fi;
        for (int i = 0; i < fi; i++) {
            int len = 0;
            row[i] = convert_value(s, c->desc[i], &len);
            raise_width(i, len);
        }
        budget -= fi;
        rows++;
    }
    if (budget_out) {
        // Only the message tells the client that rows are missing; the status stays that of the
        // describe.
        snprintf(message, sizeof message, "%s", TRUNCATED);
        trace_log(1, "%s\n", TRUNCATED);
    }
    for (int i = 0; i < fi; i++)
        trace_log(2, "field[%d] max_width: %d\n", i, max_width[size_t(i)]);
    trace_log(1, "Total selected record(s): %ld field(s): %ld\n", long(rows), long(rows) * fi);
    send_result_reply(s, c, status, message, 1, value_slots, rows, fi, s.record_mode);
}

void send_describe_reply(CorvaneSession &s, SqlCursor *c) {
    db_describe(c);
    send_msg_type();
    // The same 13 elements as a result reply, so a describe reads like a result with six fixed
    // columns and one row per column of the cursor. The two -1 stand where the time stamp and key
    // offsets go, the 0 after them where the record mode goes.
    send_tup_array_header(13);
    send_tup_num(last_reply_mark(s));
    send_tup_num(c->SQLERR);
    send_str(c->errtext, 1);
    send_tup_null();
    send_tup_num(rdbms_type);
    send_tup_num(-1);
    send_tup_num(-1);
    send_tup_num(0);
    send_tup_null();
    send_tup_null();
    send_str(s.last_table, 0);
    s.last_table[0] = '\0';
    send_tup_array_header(DESCR_FIELDS);
    for (const DescrField &f : descr_fields) {
        send_tup_array_header(5);
        send_str(f.name, 1);
        send_tup_num(f.type);
        send_tup_num(f.width);
        send_tup_num(0);
        send_tup_num(0);
    }
    send_tup_array_header(c->FI);
    for (int i = 0; i < c->FI; i++) {
        const FieldDesc &d = c->desc[i];
        send_tup_array_header(6);
        // The six values must keep the order of descr_fields, which has just told the client what
        // each one is.
        send_str(d.name, 1);
        // Types count from 1, the array from 0. A type outside the range, or one whose name is not
        // loaded, is sent with an empty name.
        send_str(d.type >= 1 && d.type <= DESCR_TYPES && descr_type[d.type - 1] != nullptr
                     ? descr_type[d.type - 1]
                     : "",
                 1);
        send_tup_num(d.width);
        send_tup_num(d.scale);
        send_tup_num(d.type);
        send_tup_num(d.flag);
    }
}

void send_processed_reply(const CorvaneSession &s, SqlCursor *c, const char *statement) {
    // "Connected to db on host" repeats what the connect statement named.
    bool secret = is_connect_text(statement);
    trace_log(1, "PROCESSED: <%s>\n", secret ? "connect statement done" : c->msgtext);
    // Lives to the end of the function and so covers all the sends below; it must be created
    // before the first of them.
    QuietTrace quiet(secret);
    send_msg_type();
    send_tup_array_header(3);
    send_tup_num(last_reply_mark(s));
    // Negated, unlike in result and describe replies: an SQLERR of -1 goes out as 1.
    send_tup_num(-c->SQLERR);
    send_str(c->msgtext, 0);
}

// The four elements of an error reply; the statement is quoted as it ran.
// A failed connect statement's error names its database and host: neither
// reaches the log, in trace lines or byte dumps.
static void send_error_elements(const CorvaneSession &s, int sqlerr, const char *errtext,
                                const char *statement) {
    bool secret = is_connect_text(statement);
    trace_log(1, "Send TUP Error: %d,<%s>\n", sqlerr,
              secret ? "error of a connect statement" : errtext);
    QuietTrace quiet(secret);
    send_msg_type();
    send_tup_array_header(4);
    send_tup_num(last_reply_mark(s));
    send_tup_num(-sqlerr);
    send_str(errtext, 1);
    send_str(statement, 1);
}

void send_error_reply(const CorvaneSession &s, SqlCursor *c, const char *statement) {
    send_error_elements(s, c->SQLERR, c->errtext, statement);
}

void send_not_run_error(const CorvaneSession &s, const char *statement, const char *why) {
    // For a statement that never reached the cursor there is no SQLERR, so a fixed -1 is used,
    // which the client receives as 1.
    send_error_elements(s, -1, why, statement);
}

void send_lost_text_error(const CorvaneSession &s, const char *statement) {
    send_not_run_error(s, statement, "Statement not run: it lost text that was too long");
}

void send_security_error(const char *text) {
    trace_log(2, "Security error: <%s>\n", text);
    send_msg_type();
    send_tup_array_header(3);
    // There is no session to ask about a batch here, so the mark is fixed at -1: this reply is the
    // last.
    send_tup_num(-1);
    send_tup_num(-1);
    send_str(text, 0);
}

void send_syncronized(const CorvaneSession &s) {
    trace_log(1, "SYNCRONIZED\n");
    send_msg_type();
    send_tup_array_header(3);
    send_tup_num(last_reply_mark(s)); // inside a batch only its last reply ends it
    send_tup_num(0);
    send_str("SYNCRONIZED", 0);
}

void load_descr_names() {
    for (int i = 0; i < DESCR_TYPES; i++) {
        // Frees the name of an earlier load, so the function may run again; on the first run the
        // pointer is null and free does nothing.
        free(descr_type[i]);
        descr_type[i] = strdup(strfile_msg(82 + i)); // msgids: 82-92
        trace_log(3, "descr_type[%d] <%s>\n", i, descr_type[i]);
    }
    for (int j = 0; j < DESCR_FIELDS; j++) {
        // A longer text is cut to the 39 characters that the field holds.
        snprintf(descr_fields[j].name, sizeof descr_fields[j].name, "%s",
                 strfile_msg(93 + j)); // msgids: 93-98
        trace_log(3, "descr_fields[%d].name <%s>\n", j, descr_fields[j].name);
    }
}
