// The command dispatcher of corvane mode: the command words and their rule,
// the rewrites into SQL, and the run of every statement on cursor 1.
#include "dispatch.h"

#include "cmdloop.h"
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

int blob_limit = 0;

namespace {

constexpr int WORD_SIZE = 80;    // table and column words: 79 characters
constexpr int IDS_SIZE = 2000;   // row-id list: 1999 characters
constexpr int XSET_WORD = 132;   // the words of xset: 131 characters
constexpr int BLOB_CHUNK = 1000; // send_blob reads and acknowledges in these

SqlCursor *cursor1 = nullptr;
SqlCursor *cursor2 = nullptr;

// The data of the last send_blob, kept for store_blob.
unsigned char *blob_buffer = nullptr;
int blob_size = 0;

void set_text(char *text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(char *text, const char *fmt, ...) {
    char out[SQL_CMD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    memcpy(text, out, strlen(out) + 1);
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Cursor 1's processed reply with message 22.
void reply_done() {
    cursor1->SQLERR = 0;
    snprintf(cursor1->msgtext, sizeof cursor1->msgtext, "%s", strfile_msg(22));
    send_processed_reply(cursor1);
}

void run_with_result(char *text) {
    db_cmd(cursor1, text, collect_result, send_processed_reply, send_error_reply);
}

// The settings a command word runs under. Those it turns off are given back
// once it is done; under `keep` a word that answers itself leaves them as it
// set them (send_blob turns record mode off, xset changes them for good).
enum class Rule { keep, record_off, record_and_number_off };

// What follows a word's handler: it has sent its replies, or the text it
// left goes to the engine with a result reply (the common tail).
enum class Then { answered, run };

Then delete_rows(char *text, const char *) {
    char table[WORD_SIZE] = "", ids[IDS_SIZE] = "", column[WORD_SIZE] = "";
    sscanf(text, "%*s %79s %1999s %79s", table, ids, column);
    lock_rows_for_update(cursor2, text, table, ids, column);
    set_text(text, "DELETE FROM %s WHERE %s IN(%s)", table, rowid_name, ids);
    trace_log(1, "<%s>\n", text);
    db_cmd(cursor1, text, ignore_reply, send_processed_reply, send_error_reply);
    return Then::answered;
}

Then update_rows(char *text, const char *) {
    char table[WORD_SIZE] = "", ids[IDS_SIZE] = "", column[WORD_SIZE] = "";
    static char set_clause[SQL_CMD_SIZE];
    set_clause[0] = '\0';
    sscanf(text, "%*s %79s %1999s %9998[^\n]", table, ids, set_clause);
    size_t clen = strcspn(set_clause, "=");
    snprintf(column, sizeof column, "%.*s", int(clen), set_clause);
    lock_rows_for_update(cursor2, text, table, ids, column);
    set_text(text, "UPDATE %s SET %s WHERE %s=%s", table, set_clause, rowid_name, ids);
    trace_log(1, "<%s>\n", text);
    db_cmd(cursor1, text, ignore_reply, send_processed_reply, send_error_reply);
    return Then::answered;
}

// Refuses an upload size the gateway will not hold and ends the connection:
// the raw bytes that follow could not be told from requests.
void refuse_blob(int n) {
    cursor1->SQLERR = -1;
    snprintf(cursor1->errtext, sizeof cursor1->errtext, "Invalid blob size %d (0 to %d)", n,
             BLOB_MAX_SIZE);
    send_error_reply(cursor1);
    session_over = 1;
}

Then receive_blob(char *text, const char *) {
    record_mode = 0;
    efree(blob_buffer);
    blob_buffer = nullptr;
    long n = blob_size;
    char word[WORD_SIZE];
    char *end = nullptr;
    if (sscanf(text, "%*s %79s", word) == 1) {
        n = strtol(word, &end, 10);
        if (end == word)
            n = blob_size;
    }
    trace_log(1, "receiving blob size: %ld\n", n);
    if (n < 0 || n > BLOB_MAX_SIZE) {
        blob_size = 0;
        refuse_blob(int(n < 0 ? -1 : (n > BLOB_MAX_SIZE ? BLOB_MAX_SIZE + 1 : n)));
        return Then::answered;
    }
    blob_size = int(n);
    blob_buffer = static_cast<unsigned char *>(emalloc(blob_size > 0 ? blob_size : 1));
    cursor1->SQLERR = 0;
    // The acknowledgements bypass the send buffer: what waits there goes first.
    flush_send_buf(channel);
    for (int left = blob_size; left > 0;) {
        int chunk = left < BLOB_CHUNK ? left : BLOB_CHUNK;
        if (tup_get(channel, blob_buffer + (blob_size - left), chunk) != chunk) {
            trace_log(2, "Image transport error\n");
            break;
        }
        unsigned char ack = static_cast<unsigned char>(chunk & 0xff);
        send_buf(channel, &ack, 1);
        left -= chunk;
        trace_log(1, "Left: %d\n", left);
    }
    reply_done();
    return Then::answered;
}

Then store_blob(char *text, const char *) {
    char w1[WORD_SIZE] = "", w2[IDS_SIZE] = "", w3[WORD_SIZE] = "", w4[1024] = "";
    sscanf(text, "%*s %79s %1999s %79s %1023s", w1, w2, w3, w4);
    trace_log(1, "Store Blob in RDBMS <%s>\n", text);
    cursor1->SQLERR = loc_store_blob(cursor1, w1, w2, w3, w4);
    snprintf(cursor1->msgtext, sizeof cursor1->msgtext, "%s", strfile_msg(22));
    send_processed_reply(cursor1);
    return Then::answered;
}

Then fetch_blob(char *text, const char *) {
    static char statement[SQL_CMD_SIZE];
    if (sscanf(text, "%*s %9998[^\n]", statement) == 1)
        memcpy(text, statement, strlen(statement) + 1);
    set_blob_limit(cursor1);
    trace_log(1, "Fetch Blob from RDBMS <%s>\n",
              is_connect_text(text) ? "connect statement not shown" : text);
    run_with_result(text);
    reset_blob_limit(cursor1);
    return Then::answered;
}

} // namespace

int prefix_compare(const char *a, const char *b) {
    if (*a == '\0' || *b == '\0')
        return 1;
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (upper(*a) != upper(*b))
            return 1;
    return 0;
}

void ignore_reply(SqlCursor *) {}

void set_blob_limit(SqlCursor *) {
    if (rdbms_type == 3)
        blob_limit = 3000000;
    else if (rdbms_type != 6 && rdbms_type != 7)
        blob_limit = 65535;
}

void reset_blob_limit(SqlCursor *) {
    blob_limit = 0;
}

bool last_table_or_view(const char *text) {
    for (const char *p = text; *p != '\0'; p++) {
        if (prefix_compare(p, " from ") != 0)
            continue;
        char word[sizeof last_table];
        if (sscanf(p + 1, "%*s %79[^ ,]", word) == 1)
            snprintf(last_table, sizeof last_table, "%s", word);
        trace_log(2, "last_table_or_view: <%s>\n", last_table);
        return true;
    }
    last_table[0] = '\0';
    return false;
}

void build_describe_select(char *text) {
    static char copy[SQL_CMD_SIZE];
    snprintf(copy, sizeof copy, "%s", text);
    if (last_table_or_view(copy)) {
        copy[0] = '\0';
        sscanf(text, "%*s %9998[^\n]", copy);
        set_text(text, "select %s", copy);
        return;
    }
    char rest[SQL_CMD_SIZE];
    rest_after_word(text, rest, sizeof rest, 0);
    set_text(text, "select * from %s", rest);
    last_table_or_view(text);
}

void lock_rows_for_update(SqlCursor *c, char *text, const char *table, const char *ids,
                          const char *column) {
    set_text(text, "SELECT %s FROM %s WHERE %s IN(%s) FOR UPDATE OF %s", rowid_name, table,
             rowid_name, ids, column);
    trace_log(1, "Select for Update: <%s>\n", text);
    // The lock's reply is never the last one: the DELETE's or UPDATE's follows.
    pending_batch++;
    db_cmd(c, text, ignore_reply, ignore_reply, send_error_reply);
    pending_batch--;
}

int xset_command(char *text, const char *rest) {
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
        record_mode = n != 0 ? -1 : 0;
        auto code = static_cast<signed char>(strtol(second, nullptr, 10));
        field_separator = code > 0 ? char(code) : '|';
        trace_log(1, "Field separetor: %d, Record mode: %d\n", field_separator, record_mode);
        return -1;
    }
    if (prefix_compare(word, "number") == 0) {
        number_style = n != 0 ? 1 : 0;
        trace_log(1, "Number style: %d\n", number_style);
    }
    return -1;
}

namespace {

Then describe(char *text, const char *) {
    build_describe_select(text);
    db_cmd(cursor1, text, send_describe_reply, send_processed_reply, send_error_reply);
    return Then::answered;
}

Then as_is(char *, const char *) {
    return Then::run;
}

Then show_table(char *text, const char *rest) {
    set_text(text, "select * from %s", rest);
    return Then::run;
}

Then edit_table(char *text, const char *rest) {
    set_text(text, "select %s,%s", rowid_name, rest);
    return Then::run;
}

Then syncronized(char *, const char *) {
    send_syncronized();
    return Then::answered;
}

Then settings(char *text, const char *rest) {
    if (xset_command(text, rest) == 0)
        return Then::run;
    reply_done();
    return Then::answered;
}

struct CommandWord {
    const char *word;
    Rule rule;
    Then (*handler)(char *text, const char *rest);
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

void dispatch_command(char *text) {
    if (text == nullptr || text[0] == '\0')
        return;
    if (text != sql_cmd) {
        snprintf(sql_cmd, SQL_CMD_SIZE, "%s", text);
        text = sql_cmd;
    }
    int saved_record = record_mode;
    int saved_number = number_style;
    if (cursor1 == nullptr) {
        cursor1 = init_cursor(1);
        cursor2 = init_cursor(2);
    }
    static char rest[SQL_CMD_SIZE];
    rest_after_word(text, rest, sizeof rest, 0);

    const CommandWord &cmd = command_word(text);
    if (cmd.rule != Rule::keep)
        record_mode = 0;
    if (cmd.rule == Rule::record_and_number_off)
        number_style = 0;
    Then then = cmd.handler(text, rest);
    if (then == Then::run) {
        last_table_or_view(text);
        run_with_result(text);
    }
    if (then == Then::run || cmd.rule != Rule::keep) {
        record_mode = saved_record;
        number_style = saved_number;
    }
}
