// The command dispatcher of corvane mode: the command words, the rewrites
// into SQL, and the run of every statement on cursor 1 with the replies bound
// to the session and to the statement as it ran.
#include "dispatch.h"

#include "corvane.h"
#include "errstdou.h"
#include "replies.h"
#include "secrets.h"
#include "settings.h"
#include "strfile.h"
#include "strs.h"
#include "symbol.h"
#include "tup.h"
#include "vesklite.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The sscanf widths in this code repeat these sizes less one as literals, such as %79s for 80, so
// a size and its widths must change together.
constexpr int WORD_SIZE = 80;    // table and column words: 79 characters
constexpr int IDS_SIZE = 2000;   // row-id list: 1999 characters
constexpr int XSET_WORD = 132;   // the words of xset: 131 characters
constexpr int BLOB_CHUNK = 1000; // send_blob reads and acknowledges in these

void set_text(char *text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a local buffer first, so an argument may point into text itself. The target must
// hold SQL_CMD_SIZE bytes; longer results are cut.
void set_text(char *text, const char *fmt, ...) {
    char out[SQL_CMD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    memcpy(text, out, strlen(out) + 1);
}

// The replies as db_cmd calls them, bound to the session; the processed and
// the error reply also to the statement they answer, which db_cmd has by then
// translated in place.
DbHandler result_reply(CorvaneSession &s) {
    return [&s](SqlCursor *c) { collect_result(s, c); };
}

DbHandler describe_reply(CorvaneSession &s) {
    return [&s](SqlCursor *c) { send_describe_reply(s, c); };
}

DbHandler processed_reply(const CorvaneSession &s, const char *text) {
    return [&s, text](SqlCursor *c) { send_processed_reply(s, c, text); };
}

DbHandler error_reply(const CorvaneSession &s, const char *text) {
    return [&s, text](SqlCursor *c) { send_error_reply(s, c, text); };
}

// Cursor 1's processed reply with message 22.
void reply_done(CorvaneSession &s, const char *text) {
    s.cursor1->SQLERR = 0;
    snprintf(s.cursor1->msgtext, sizeof s.cursor1->msgtext, "%s", strfile_msg(22));
    send_processed_reply(s, s.cursor1, text);
}

void run_with_result(CorvaneSession &s, char *text) {
    db_cmd(s.cursor1, text, result_reply(s), processed_reply(s, text), error_reply(s, text));
}

// The settings a command word runs under. Those it turns off are given back
// once it is done; under `keep` a word that answers itself leaves them as it
// set them (send_blob turns record mode off, xset changes them for good).
enum class Rule { keep, record_off, record_and_number_off };

// What follows a word's handler: it has sent its replies, or the text it
// left goes to the engine with a result reply (the common tail).
enum class Then { answered, run };

Then delete_rows(CorvaneSession &s, char *text, const char *) {
    char table[WORD_SIZE] = "", ids[IDS_SIZE] = "", column[WORD_SIZE] = "";
    sscanf(text, "%*s %79s %1999s %79s", table, ids, column);
    lock_rows_for_update(s, s.cursor2, text, table, ids, column);
    set_text(text, "DELETE FROM %s WHERE %s IN(%s)", table, rowid_name, ids);
    trace_log(1, "<%s>\n", text);
    db_cmd(s.cursor1, text, ignore_reply, processed_reply(s, text), error_reply(s, text));
    return Then::answered;
}

Then update_rows(CorvaneSession &s, char *text, const char *) {
    char table[WORD_SIZE] = "", ids[IDS_SIZE] = "", column[WORD_SIZE] = "";
    static char set_clause[SQL_CMD_SIZE];
    set_clause[0] = '\0';
    sscanf(text, "%*s %79s %1999s %9998[^\n]", table, ids, set_clause);
    size_t clen = strcspn(set_clause, "=");
    snprintf(column, sizeof column, "%.*s", int(clen), set_clause);
    lock_rows_for_update(s, s.cursor2, text, table, ids, column);
    set_text(text, "UPDATE %s SET %s WHERE %s=%s", table, set_clause, rowid_name, ids);
    trace_log(1, "<%s>\n", text);
    db_cmd(s.cursor1, text, ignore_reply, processed_reply(s, text), error_reply(s, text));
    return Then::answered;
}

// Refuses an upload size the gateway will not hold and ends the connection:
// the raw bytes that follow could not be told from requests.
void refuse_blob(CorvaneSession &s, const char *text, int n) {
    s.cursor1->SQLERR = -1;
    snprintf(s.cursor1->errtext, sizeof s.cursor1->errtext, "Invalid blob size %d (0 to %d)", n,
             BLOB_MAX_SIZE);
    send_error_reply(s, s.cursor1, text);
    s.ended = true;
}

Then receive_blob(CorvaneSession &s, char *text, const char *) {
    s.record_mode = 0;
    efree(s.blob_buffer);
    s.blob_buffer = nullptr;
    long n = s.blob_size;
    char word[WORD_SIZE];
    char *end = nullptr;
    if (sscanf(text, "%*s %79s", word) == 1) {
        n = strtol(word, &end, 10);
        if (end == word)
            n = s.blob_size;
    }
    trace_log(1, "receiving blob size: %ld\n", n);
    if (n < 0 || n > BLOB_MAX_SIZE) {
        s.blob_size = 0;
        refuse_blob(s, text, int(n < 0 ? -1 : (n > BLOB_MAX_SIZE ? BLOB_MAX_SIZE + 1 : n)));
        return Then::answered;
    }
    s.blob_size = int(n);
    s.blob_buffer = static_cast<unsigned char *>(emalloc(s.blob_size > 0 ? s.blob_size : 1));
    s.cursor1->SQLERR = 0;
    // The acknowledgements bypass the send buffer: what waits there goes first.
    flush_send_buf(channel);
    for (int left = s.blob_size; left > 0;) {
        int chunk = left < BLOB_CHUNK ? left : BLOB_CHUNK;
        if (tup_get(channel, s.blob_buffer + (s.blob_size - left), chunk) != chunk) {
            trace_log(2, "Image transport error\n");
            break;
        }
        unsigned char ack = static_cast<unsigned char>(chunk & 0xff);
        send_buf(channel, &ack, 1);
        left -= chunk;
        trace_log(1, "Left: %d\n", left);
    }
    reply_done(s, text);
    return Then::answered;
}

Then store_blob(CorvaneSession &s, char *text, const char *) {
    char w1[WORD_SIZE] = "", w2[IDS_SIZE] = "", w3[WORD_SIZE] = "", w4[1024] = "";
    sscanf(text, "%*s %79s %1999s %79s %1023s", w1, w2, w3, w4);
    trace_log(1, "Store Blob in RDBMS <%s>\n", text);
    s.cursor1->SQLERR = loc_store_blob(s.cursor1, w1, w2, w3, w4);
    snprintf(s.cursor1->msgtext, sizeof s.cursor1->msgtext, "%s", strfile_msg(22));
    send_processed_reply(s, s.cursor1, text);
    return Then::answered;
}

Then fetch_blob(CorvaneSession &s, char *text, const char *) {
    static char statement[SQL_CMD_SIZE];
    if (sscanf(text, "%*s %9998[^\n]", statement) == 1)
        memcpy(text, statement, strlen(statement) + 1);
    set_blob_limit(s, s.cursor1);
    trace_log(1, "Fetch Blob from RDBMS <%s>\n",
              is_connect_text(text) ? "connect statement not shown" : text);
    run_with_result(s, text);
    reset_blob_limit(s, s.cursor1);
    return Then::answered;
}

} // namespace

void ignore_reply(SqlCursor *) {}

void set_blob_limit(CorvaneSession &s, SqlCursor *) {
    if (rdbms_type == 3)
        s.blob_limit = 3000000;
    else if (rdbms_type != 6 && rdbms_type != 7)
        s.blob_limit = 65535;
}

void reset_blob_limit(CorvaneSession &s, SqlCursor *) {
    s.blob_limit = 0;
}

bool last_table_or_view(CorvaneSession &s, const char *text) {
    for (const char *p = text; *p != '\0'; p++) {
        if (prefix_compare(p, " from ") != 0)
            continue;
        char word[sizeof s.last_table];
        if (sscanf(p + 1, "%*s %79[^ ,]", word) == 1)
            snprintf(s.last_table, sizeof s.last_table, "%s", word);
        trace_log(2, "last_table_or_view: <%s>\n", s.last_table);
        return true;
    }
    s.last_table[0] = '\0';
    return false;
}

void build_describe_select(CorvaneSession &s, char *text) {
    static char copy[SQL_CMD_SIZE];
    snprintf(copy, sizeof copy, "%s", text);
    if (last_table_or_view(s, copy)) {
        copy[0] = '\0';
        sscanf(text, "%*s %9998[^\n]", copy);
        set_text(text, "select %s", copy);
        return;
    }
    char rest[SQL_CMD_SIZE];
    rest_after_word(text, rest, sizeof rest, 0);
    set_text(text, "select * from %s", rest);
    last_table_or_view(s, text);
}

void lock_rows_for_update(CorvaneSession &s, SqlCursor *c, char *text, const char *table,
                          const char *ids, const char *column) {
    set_text(text, "SELECT %s FROM %s WHERE %s IN(%s) FOR UPDATE OF %s", rowid_name, table,
             rowid_name, ids, column);
    trace_log(1, "Select for Update: <%s>\n", text);
    // The lock's reply is never the last one: the DELETE's or UPDATE's follows.
    s.pending_batch++;
    db_cmd(c, text, ignore_reply, ignore_reply, error_reply(s, text));
    s.pending_batch--;
}

int xset_command(CorvaneSession &s, char *text, const char *rest) {
    char word[XSET_WORD] = "", second[XSET_WORD] = "";
    int n = 0;
    if (sscanf(rest, "%131s %d %131s", word, &n, second) < 2)
        return -1;
    if (prefix_compare(word, "trans") == 0) {
        if (rdbms_type != 2 && rdbms_type != 3)
            return -1;
        const char *kind = rdbms_type == 2 ? "WORK" : "TRAN";
        if (n != 0 && transaction_open == 0) {
            set_text(text, "%s %s", "BEGIN", kind);
            transaction_open = 1;
        } else if (n == 0 && transaction_open == 1) {
            set_text(text, "%s %s", "ROLLBACK", kind);
            transaction_open = 0;
        }
        return 0;
    }
    if (prefix_compare(word, "record") == 0) {
        s.record_mode = n != 0 ? -1 : 0;
        auto code = static_cast<signed char>(strtol(second, nullptr, 10));
        s.field_separator = code > 0 ? char(code) : '|';
        trace_log(1, "Field separetor: %d, Record mode: %d\n", s.field_separator, s.record_mode);
        return -1;
    }
    if (prefix_compare(word, "number") == 0) {
        s.number_style = n != 0 ? 1 : 0;
        trace_log(1, "Number style: %d\n", s.number_style);
    }
    return -1;
}

namespace {

Then describe(CorvaneSession &s, char *text, const char *) {
    build_describe_select(s, text);
    db_cmd(s.cursor1, text, describe_reply(s), processed_reply(s, text), error_reply(s, text));
    return Then::answered;
}

Then as_is(CorvaneSession &, char *, const char *) {
    return Then::run;
}

Then show_table(CorvaneSession &, char *text, const char *rest) {
    set_text(text, "select * from %s", rest);
    return Then::run;
}

Then edit_table(CorvaneSession &, char *text, const char *rest) {
    set_text(text, "select %s,%s", rowid_name, rest);
    return Then::run;
}

Then syncronized(CorvaneSession &s, char *, const char *) {
    send_syncronized(s);
    return Then::answered;
}

Then settings(CorvaneSession &s, char *text, const char *rest) {
    if (xset_command(s, text, rest) == 0)
        return Then::run;
    reply_done(s, text);
    return Then::answered;
}

struct CommandWord {
    const char *word;
    Rule rule;
    Then (*handler)(CorvaneSession &s, char *text, const char *rest);
};

// Every word is matched by prefix_compare, in this order; the first that
// matches decides.
const CommandWord command_words[] = {
    {"descr", Rule::record_off, describe},
    {"help", Rule::keep, as_is}, // this backend has no help tables
    {"show", Rule::keep, show_table},
    {"edit", Rule::record_and_number_off, edit_table},
    {"delrow", Rule::keep, delete_rows},
    {"updrow", Rule::keep, update_rows},
    {"send_blob", Rule::keep, receive_blob},
    {"store_blob", Rule::keep, store_blob},
    {"fetch_blob", Rule::keep, fetch_blob},
    {"syncron", Rule::keep, syncronized},
    {"databases", Rule::record_off, as_is},
    {"xset", Rule::keep, settings},
    {"info", Rule::record_off, as_is},
    {"sp_helpuser", Rule::record_off, as_is},
};

// Plain SQL, which no word matches.
const CommandWord plain_sql = {"", Rule::keep, as_is};

const CommandWord &command_word(const char *text) {
    for (const CommandWord &w : command_words)
        if (prefix_compare(text, w.word) == 0)
            return w;
    return plain_sql;
}

} // namespace

void dispatch_command(CorvaneSession &s, char *text) {
    if (text == nullptr || text[0] == '\0')
        return;
    if (text != s.sql_cmd) {
        snprintf(s.sql_cmd, SQL_CMD_SIZE, "%s", text);
        text = s.sql_cmd;
    }
    int saved_record = s.record_mode;
    int saved_number = s.number_style;
    if (s.cursor1 == nullptr) {
        s.cursor1 = init_cursor(1);
        s.cursor2 = init_cursor(2);
    }
    static char rest[SQL_CMD_SIZE];
    rest_after_word(text, rest, sizeof rest, 0);

    const CommandWord &cmd = command_word(text);
    if (cmd.rule != Rule::keep)
        s.record_mode = 0;
    if (cmd.rule == Rule::record_and_number_off)
        s.number_style = 0;
    Then then = cmd.handler(s, text, rest);
    if (then == Then::run) {
        last_table_or_view(s, text);
        run_with_result(s, text);
    }
    if (then == Then::run || cmd.rule != Rule::keep) {
        s.record_mode = saved_record;
        s.number_style = saved_number;
    }
}
