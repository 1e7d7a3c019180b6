// The per-client side of corvane mode: the login reply, and the command loop
// that joins request elements into statements, spools batches and hands each
// statement to the dispatcher.
#include "cmdloop.h"

#include "autolog.h"
#include "chanio.h"
#include "corvane.h"
#include "dispatch.h"
#include "errstdou.h"
#include "nodename.h"
#include "password.h"
#include "replies.h"
#include "secrets.h"
#include "settings.h"
#include "sqlcursor.h"
#include "strfile.h"
#include "tup.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int LOGIN_MSG_SIZE = 484; // a formatted login message holds at most 483 characters

// A statement text as trace lines may show it: never a connect text.
const char *loggable(const char *text) {
    return is_connect_text(text) ? "<connect statement not shown>" : text;
}

void send_login_status(int status, const char *text) {
    send_tup_num(status);
    if (text == nullptr)
        send_tup_null();
    else
        send_free_tup(add_tup_str_raw(text, -1, 1, 0));
}

// Runs the statement in the session's sql_cmd, or answers the error that
// takes its place.
void run_statement(CorvaneSession &s, bool text_lost) {
    trace_log(1, "execute <%s> channel %d\n", loggable(s.sql_cmd), channel);
    if (text_lost)
        send_lost_text_error(s, s.sql_cmd);
    else
        dispatch_command(s, s.sql_cmd);
}

constexpr const char *NOT_SPOOLED = "Statement not run: the batch could not be spooled";

// The steps of the batch spool, whose records session.h tells.

void spool_create(BatchSpool &spool) {
    char name[] = "/tmp/ostrabXXXXXX";
    int fd = mkstemp(name);
    trace_log(1, "open temp file: <%s>, %d\n", name, fd < 0 ? errno : 0);
    if (fd >= 0) {
        unlink(name);
        spool.file = fdopen(fd, "w+");
        if (spool.file == nullptr)
            close(fd);
    }
    if (spool.file == nullptr)
        report_message(SQLSRV_TITLE, "Cannot create the batch file in /tmp: %s", strerror(errno));
    spool.open = true;
    spool.written = 0;
    spool.unspooled.clear();
}

void spool_add(BatchSpool &spool, const char *text, bool text_lost) {
    size_t len = strlen(text);
    // Once a write failed, later records would stand behind a broken one.
    FILE *file = spool.file;
    if (file != nullptr && spool.unspooled.empty() &&
        fprintf(file, "%c%zu\n", text_lost ? 'L' : 'S', len) > 0 &&
        fwrite(text, 1, len, file) == len && fputc('\n', file) != EOF && fflush(file) == 0) {
        spool.written++;
        return;
    }
    spool.unspooled.push_back({text, text_lost});
}

// Reads the next record back into sql_cmd; false when it cannot be read.
bool spool_read_back(CorvaneSession &s, bool *text_lost) {
    FILE *file = s.spool.file;
    char kind = 0;
    size_t len = 0;
    if (fscanf(file, "%c%zu", &kind, &len) != 2 || fgetc(file) != '\n' ||
        len >= size_t(SQL_CMD_SIZE) || fread(s.sql_cmd, 1, len, file) != len || fgetc(file) != '\n')
        return false;
    s.sql_cmd[len] = '\0';
    *text_lost = kind == 'L';
    return true;
}

void spool_close(BatchSpool &spool) {
    if (spool.file != nullptr)
        fclose(spool.file);
    spool.file = nullptr;
    spool.open = false;
    spool.written = 0;
    spool.unspooled.clear();
}

void spool_run(CorvaneSession &s) {
    BatchSpool &spool = s.spool;
    bool readable =
        spool.file == nullptr || (fflush(spool.file) == 0 && fseek(spool.file, 0, SEEK_SET) == 0);
    int total = spool.written + int(spool.unspooled.size());
    for (int i = 0; i < total && !s.ended; i++) {
        s.pending_batch--;
        bool text_lost = false;
        if (i >= spool.written) {
            const BatchSpool::Unspooled &u = spool.unspooled[size_t(i - spool.written)];
            if (u.text_lost)
                send_lost_text_error(s, u.text.c_str());
            else
                send_not_run_error(s, u.text.c_str(), NOT_SPOOLED);
        } else if (readable && spool_read_back(s, &text_lost)) {
            run_statement(s, text_lost);
        } else {
            // Not silently lost: an error in the statement's place.
            readable = false;
            send_not_run_error(s, "", NOT_SPOOLED);
        }
    }
    s.sql_cmd[0] = '\0';
    spool_close(spool);
}

void spool_statement(CorvaneSession &s, bool text_lost) {
    s.pending_batch++;
    trace_log(2, "Batch %d cmd: <%s>\n", s.pending_batch, loggable(s.sql_cmd));
    spool_add(s.spool, s.sql_cmd, text_lost);
    trace_log(1, "execute <%s> channel %d\n", loggable(s.sql_cmd), channel);
}

// The steps of the command loop. The statement being assembled is the
// session's sql_cmd; text_lost tells that an element, or a part of one, did
// not make it in.

// Reads the header of the next request message, and opens the batch spool
// when the message starts a batch; false when the input ended or failed.
bool read_message(CorvaneSession &s, TupMsgHeader &hdr) {
    if (read_msg_header(channel, &hdr) < 0)
        return false;
    if (!s.spool.open && hdr.count > 1)
        spool_create(s.spool);
    return true;
}

// Reads one element and joins it to sql_cmd: -1 when the connection or the
// element failed, 0 while the statement goes on, 1 when sql_cmd holds a
// complete statement (its closing ';' removed).
int assemble_element(CorvaneSession &s, bool &text_lost) {
    char elem[CMD_ELEM_SIZE];
    char *sql_cmd = s.sql_cmd;
    // The rest of a connect statement is as secret as its start.
    tup_conceal_statement = is_connect_text(sql_cmd);
    bool cut = false;
    int r = read_command_element(channel, elem, 1, &cut);
    tup_conceal_statement = 0;
    if (r < 0)
        return -1;
    // A cut element is lost text whatever its kept part holds, even when
    // that part is skipped as blank or a comment.
    if (cut)
        text_lost = true;
    if (r == 0)
        return 0;
    size_t elen = strlen(elem);
    size_t slen = strlen(sql_cmd);
    if (elen + slen <= size_t(SQL_CMD_LIMIT)) {
        if (slen > 0 && elem[0] != ',')
            sql_cmd[slen++] = ' ';
        memcpy(sql_cmd + slen, elem, elen + 1);
        slen += elen;
    } else {
        text_lost = true;
    }
    assert(slen < size_t(SQL_CMD_SIZE));
    trace_log(2, "Len: %d sql_cmd: <%s>\n", int(elen) - 1, loggable(sql_cmd));
    if (slen == 0 || sql_cmd[slen - 1] != ';')
        return 0;
    sql_cmd[slen - 1] = '\0';
    return 1;
}

// Runs the complete statement at once, or spools it when it belongs to a
// batch; then the next statement starts empty.
void take_statement(CorvaneSession &s, bool batch, bool &text_lost) {
    // An empty statement is answered by nothing, so it is not counted: the
    // batch then still ends with a reply marked last. One that is empty
    // because all its text was lost is answered.
    if (s.sql_cmd[0] != '\0' || text_lost) {
        if (batch)
            spool_statement(s, text_lost);
        else
            run_statement(s, text_lost);
    }
    s.sql_cmd[0] = '\0';
    text_lost = false;
}

// Ends a message of at most one element: outside a batch what it left is run
// as a statement; a batch is closed, its last statement spooled and every
// spooled one run. Then the replies go out.
void end_message(CorvaneSession &s, bool &text_lost) {
    if (!s.spool.open) {
        run_statement(s, text_lost);
    } else {
        if (s.sql_cmd[0] != '\0' || text_lost)
            spool_statement(s, text_lost);
        spool_run(s);
    }
    s.sql_cmd[0] = '\0';
    text_lost = false;
    flush_send_buf(channel);
}

} // namespace

int send_login_reply(const char *user, const char *password) {
    send_msg_type();
    send_tup_array_header(3);
    send_tup_num(-1);
    int64_t since = deadline_after(0);
    if (password == nullptr || password[0] == '\0' || check_password(user, password) == 0) {
        refuse_login(user, remhost, channel, since);
        send_login_status(-2, strfile_msg(141));
        return -1;
    }
    char name[LOGIN_TEXT_SIZE];
    snprintf(name, sizeof name, "%s", user);
    const char *override_user = getenv("SQLUSR");
    if (getuid() == 0 && override_user != nullptr)
        snprintf(name, sizeof name, "%s", override_user);
    trace_log(1, "Using user_name <%s>\n", name);
    uid_t uid = user_uid(name);
    gid_t gid = user_gid(name);
    char text[LOGIN_MSG_SIZE];
    if (uid == NO_UID) {
        snprintf(text, sizeof text, strfile_fmt(139, "%s %s"), name, get_nodename());
        send_login_status(-2, text);
        return -1;
    }
    if (gid == NO_GID) {
        snprintf(text, sizeof text, strfile_fmt(140, "%s %s"), name, get_nodename());
        send_login_status(-3, text);
        return -1;
    }
    if (rdbms_type != 4 && setuserid(uid, gid) != uid) {
        send_login_status(-4, "Can not set the user & group ids");
        return -1;
    }
    send_login_status(0, nullptr);
    trace_log(1, "setuserid: <%s> uid: %d gid: %d\n", name, int(uid), int(gid));
    return 0;
}

void send_ack(int fd) {
    trace_log(1, "Send ACK\n");
    send_msg_type();
    send_tup_num(0);
    flush_send_buf(fd);
}

void command_loop(CorvaneSession &s) {
    s.sql_cmd[0] = '\0';
    s.ended = false;
    bool text_lost = false;
    TupMsgHeader hdr;
    while (!s.ended && read_message(s, hdr)) {
        bool batch = hdr.count > 1 || s.spool.open;
        bool failed = false;
        for (int i = 0; i < hdr.count && !s.ended && !failed; i++) {
            int r = assemble_element(s, text_lost);
            failed = r < 0;
            if (r > 0)
                take_statement(s, batch, text_lost);
        }
        if (failed || s.ended)
            break;
        if (s.spool.open)
            send_ack(channel);
        if (hdr.count <= 1)
            end_message(s, text_lost);
    }
    if (s.ended)
        flush_send_buf(channel);
    spool_close(s.spool);
    s.pending_batch = 0;
}
