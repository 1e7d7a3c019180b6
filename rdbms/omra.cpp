// The omra request loop of a per-client process: the "U" login, and the
// command, describe and fetch records answered from the engine adapter.
#include "omra.h"

#include "autolog.h"
#include "chanio.h"
#include "coding_be.h"
#include "errstdou.h"
#include "login.h"
#include "nodename.h"
#include "password.h"
#include "secrets.h"
#include "settings.h"
#include "sqlcursor.h"
#include "sqltype.h"
#include "strfile.h"
#include "strs.h"
#include "symbol.h"
#include "tevtcp.h"
#include "vesklite.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static const char *const OMRA_TITLE = "Querydock";
constexpr int OMRA_WORD_SIZE = 100; // user text and application name, with NUL

bool omra_logged_in = false;
// Refused "U" records after which the connection ends: guesses need a new
// connection, and with it a new login deadline, every few tries.
constexpr int MAX_REFUSED_LOGINS = 3;
static int refused_logins = 0;
// Set when the process could not become the client's user: the connection
// ends rather than going on with other ids.
static bool hang_up = false;

// The number of columns a reply may show: those described, never more than
// the cursor's descriptor array holds.
static int described_columns(const SqlCursor *c) {
    int n = 0;
    if (c->desc != nullptr)
        while (n < c->FI && c->desc[n].type != 0)
            n++;
    return n;
}

void omra_cmd_reply(SqlCursor *c, char type) {
    snd_record(c, type, 0);
}

void omra_describe_reply(SqlCursor *c, char type) {
    int n = described_columns(c);
    if (n > REC_BODY_MAX / OMRA_COLUMN_SIZE)
        n = REC_BODY_MAX / OMRA_COLUMN_SIZE;
    c->FI = n;
    char *out = c->recbuf.body;
    for (int i = 0; i < n; i++, out += OMRA_COLUMN_SIZE) {
        const FieldDesc &d = c->desc[i];
        memset(out, 0, OMRA_COLUMN_SIZE);
        snprintf(out, 32, "%.30s", d.name);
        put_dec_field(out + 32, 4, d.type);
        put_dec_field(out + 36, 8, d.width);
        put_dec_field(out + 44, 4, d.length);
        put_dec_field(out + 48, 4, d.scale);
        put_dec_field(out + 52, 2, d.flag);
    }
    snd_record(c, type, n * OMRA_COLUMN_SIZE);
}

// A number whose text is wider than its column keeps its value: it goes out
// in exponent form with as many significant digits as the width leaves (13
// for a REAL's 19), since cutting its text would send another number.
// False when the text is no number or not even its exponent form fits.
static bool fit_number(const std::string &text, int width, std::string &out) {
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0')
        return false;
    char buf[64];
    for (int digits = 16; digits >= 0; digits--) {
        int n = snprintf(buf, sizeof buf, "%.*e", digits, v);
        if (n > 0 && n <= width) {
            out.assign(buf, size_t(n));
            return true;
        }
    }
    return false;
}

// The column's value as the "w" body carries it: trimmed, at most width
// characters.
static int row_value(const FieldDesc &d, std::string &value) {
    if (d.type == OMRA_BLOB_TYPE || d.value == nullptr || d.width <= 0) {
        value.clear();
        return 0;
    }
    if (is_numeric_type(d.type)) {
        value.assign(strlen(d.value) + 1, '\0');
        value.resize(size_t(trim_copy(d.value, -1, value.data())));
        if (value.size() <= size_t(d.width) || fit_number(std::string(value), d.width, value))
            return int(value.size());
    }
    value.assign(strnlen(d.value, size_t(d.width)) + 1, '\0');
    value.resize(size_t(trim_copy(d.value, d.width, value.data())));
    return int(value.size());
}

// The "w" body of the current row: per column a 4-byte big-endian length
// n + 1, n bytes of text and a NUL. Returns its length, or -1 when the row
// does not fit a record.
static int row_body(SqlCursor *c) {
    char *body = c->recbuf.body;
    std::span wire(reinterpret_cast<unsigned char *>(body), sizeof c->recbuf.body);
    int len = 0;
    std::string value;
    for (int i = 0, n = described_columns(c); i < n; i++) {
        const FieldDesc &d = c->desc[i];
        int vlen = row_value(d, value);
        if (vlen + 5 > REC_BODY_MAX - len)
            return -1;
        put_be32(wire, size_t(len), d.type == OMRA_BLOB_TYPE ? 0 : int32_t(vlen + 1));
        memcpy(body + len + 4, value.data(), size_t(vlen));
        body[len + 4 + vlen] = '\0';
        len += vlen + 5;
    }
    return len;
}

void omra_row_reply(SqlCursor *c, char type) {
    int len = 0;
    if (c->SQLERR == 0) {
        len = row_body(c);
        if (len < 0) {
            // Ends the fetch with an error rather than sending cut values.
            c->AC = AC_ERROR;
            c->SQLERR = -1;
            snprintf(c->errtext, sizeof c->errtext, "%s", "Row too long for one record");
            len = 0;
        }
    }
    snd_record(c, type, len);
}

static void refuse(SqlCursor *c, const char *text) {
    c->AC = AC_ERROR;
    c->SQLERR = -1;
    snprintf(c->errtext, sizeof c->errtext, "%s", text);
}

// Answers a login that failed at the switch to the user: the reply, the
// report, and the end of the connection.
static void switch_failed(SqlCursor *c, const char *reply, const char *report) {
    refuse(c, reply);
    snd_record(c, 'u', 0);
    report_message(OMRA_TITLE, "%s", report);
    hang_up = true;
}

void omra_user_login(SqlCursor *c) {
    char user_text[OMRA_WORD_SIZE] = "", app[OMRA_WORD_SIZE] = "";
    char user[OMRA_WORD_SIZE], password[OMRA_WORD_SIZE];
    const char *p = c->recbuf.body;
    if (take_word(p, user_text, OMRA_WORD_SIZE))
        take_word(p, app, OMRA_WORD_SIZE);
    // The body holds the password: nothing of it stays behind the check.
    explicit_bzero(c->recbuf.body, sizeof c->recbuf.body);
    if (!omra_logged_in)
        login_in_hand();
    bool has_password = strchr(user_text, '/') != nullptr;
    split_login(user_text, user, password, OMRA_WORD_SIZE);
    explicit_bzero(user_text, sizeof user_text);
    trace_log(1, "user_name <%s> app_name <%s>\n", user, app);
    int64_t since = deadline_after(0);
    int ok = has_password ? check_password(user, password) : 0;
    explicit_bzero(password, sizeof password);
    if (!ok) {
        refuse_login(user, remhost, c->IOD, since);
        refuse(c, strfile_msg(141));
        snd_record(c, 'u', 0);
        if (++refused_logins >= MAX_REFUSED_LOGINS)
            hang_up = true;
        return;
    }

    char name[OMRA_WORD_SIZE];
    const char *sqlusr = getenv("SQLUSR");
    snprintf(name, sizeof name, "%s", getuid() == 0 && sqlusr != nullptr ? sqlusr : user);
    trace_log(1, "Using user_name <%s>\n", name);
    uid_t uid = user_uid(name);
    gid_t gid = user_gid(name);
    char reply[256], report[256];
    if (uid == NO_UID || gid == NO_GID) {
        bool no_account = uid == NO_UID;
        snprintf(reply, sizeof reply,
                 no_account ? strfile_fmt(139, "%s %s") : strfile_fmt(140, "%s %s"), name,
                 get_nodename());
        snprintf(report, sizeof report,
                 no_account ? strfile_fmt(135, "%s") : strfile_fmt(136, "%s"), name);
        switch_failed(c, reply, report);
        return;
    }
    if (rdbms_type != 4 && setuserid(uid, gid) != uid) {
        snprintf(report, sizeof report, "%s", strfile_msg(138));
        switch_failed(c, strfile_msg(137), report);
        return;
    }
    omra_logged_in = true;
    login_done();
    c->AC = AC_DONE;
    c->SQLERR = 0;
    if (debug_level >= 2)
        report_message(OMRA_TITLE, "UID changed , new User:'%s' new UID:%d", name, int(getuid()));
    snd_record(c, 'u', 0);
}

void omra_dispatch(SqlCursor *c) {
    int type = static_cast<unsigned char>(c->recbuf.head[REC_TYPE]);
    if (type == 'U') {
        omra_user_login(c);
        return;
    }
    if (type != 'C' && type != 'H' && type != 'W')
        execerror(OMRA_TITLE, strfile_fmt(134, "%d"), type);
    char reply = char(type - 'A' + 'a');
    if (!omra_logged_in) {
        refuse(c, strfile_msg(141));
        snd_record(c, reply, 0);
        return;
    }
    switch (type) {
    case 'C': {
        // The reply to a connect text names its database and host.
        bool secret = is_connect_text(c->recbuf.body);
        LocDbCmd(c, c->recbuf.body);
        QuietTrace quiet(secret);
        omra_cmd_reply(c, reply);
        break;
    }
    case 'H':
        LocDbDescribe(c);
        omra_describe_reply(c, reply);
        break;
    default:
        do {
            LocDbFetch(c);
            omra_row_reply(c, reply);
        } while (c->SQLERR == 0);
        break;
    }
}

void omra_loop(int sock) {
    if (debug_level >= 1)
        report_message(OMRA_TITLE, "%s", "Client started");
    hang_up = false;
    refused_logins = 0;
    SqlCursor *reader = static_cast<SqlCursor *>(emalloc(int(sizeof(SqlCursor))));
    reader->IOD = sock;
    SqlCursor *last = nullptr;
    while (!hang_up && get_rec_head(reader) >= 0) {
        // LocDbInit ends the process on a number outside 1 to 5 before it
        // touches the cursor table.
        SqlCursor *c = LocDbInit(int(rec_slot(&reader->recbuf, REC_CU)));
        memcpy(c->recbuf.head, reader->recbuf.head, REC_HEAD_SIZE);
        c->IOD = sock;
        int ac = c->AC, pr = c->PR, fi = c->FI, sqlerr = c->SQLERR;
        if (get_rec_body(c) < 0)
            break;
        char type = c->recbuf.head[REC_TYPE];
        if (type == 'H' || type == 'W') {
            // A describe or fetch works on what the last command left: the
            // state, column count and status in the client's header must not
            // make it read past the described columns or a finished result.
            c->AC = ac;
            c->PR = pr;
            c->FI = fi;
            c->SQLERR = sqlerr;
        }
        omra_dispatch(c);
        last = c;
    }
    trace_log(1, "Exit\n");
    if (last != nullptr) {
        loc_db_release(last);
        last->IOD = 0;
    }
    close(sock);
    clear_read_ahead(sock);
    efree(reader);
}
