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
#include "sqlcursor.h"
#include "settings.h"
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

char sql_cmd[SQL_CMD_SIZE];
int pending_batch = 0;
int session_over = 0;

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

// Runs the statement in sql_cmd, or answers the error that takes its place.
void run_statement(bool text_lost) {
    trace_log(1, "execute <%s> channel %d\n", loggable(sql_cmd), channel);
    if (text_lost)
        send_lost_text_error(sql_cmd);
    else
        dispatch_command(sql_cmd);
}

constexpr const char *NOT_SPOOLED = "Statement not run: the batch could not be spooled";

// The batch spool: a file in /tmp, made exclusively and unlinked at once, so
// that no exit path (a disconnect mid-batch, a signal) leaves it behind. Each
// statement is one record "S<length>\n<text>\n", or "L..." for a statement
// that lost text and is answered with an error instead of being run; the
// length keeps statements with newlines whole. Statements that cannot be
// spooled (no file, or a write failed) are kept in memory, so that the error
// reply that takes each one's place can quote it.
struct Spool {
    FILE *file = nullptr;
    bool open = false;
    int written = 0; // records safely in the file
    struct Unspooled {
        std::string text;
        bool text_lost;
    };
    std::vector<Unspooled> unspooled; // in order, behind the written ones

    void create() {
        char name[] = "/tmp/ostrabXXXXXX";
        int fd = mkstemp(name);
        trace_log(1, "open temp file: <%s>, %d\n", name, fd < 0 ? errno : 0);
        if (fd >= 0) {
            unlink(name);
            file = fdopen(fd, "w+");
            if (file == nullptr)
                close(fd);
        }
        if (file == nullptr)
            report_message(SQLSRV_TITLE, "Cannot create the batch file in /tmp: %s",
                           strerror(errno));
        open = true;
        written = 0;
        unspooled.clear();
    }

    void add(const char *text, bool text_lost) {
        size_t len = strlen(text);
        // Once a write failed, later records would stand behind a broken one.
        if (file != nullptr && unspooled.empty() &&
            fprintf(file, "%c%zu\n", text_lost ? 'L' : 'S', len) > 0 &&
            fwrite(text, 1, len, file) == len && fputc('\n', file) != EOF && fflush(file) == 0) {
            written++;
            return;
        }
        unspooled.push_back({text, text_lost});
    }

    // Reads the next record back into sql_cmd; false when it cannot be read.
    bool read_back(bool *text_lost) {
        char kind = 0;
        size_t len = 0;
        if (fscanf(file, "%c%zu", &kind, &len) != 2 || fgetc(file) != '\n' ||
            len >= size_t(SQL_CMD_SIZE) || fread(sql_cmd, 1, len, file) != len ||
            fgetc(file) != '\n')
            return false;
        sql_cmd[len] = '\0';
        *text_lost = kind == 'L';
        return true;
    }

    void run() {
        bool readable = file == nullptr || (fflush(file) == 0 && fseek(file, 0, SEEK_SET) == 0);
        int total = written + int(unspooled.size());
        for (int i = 0; i < total && !session_over; i++) {
            pending_batch--;
            bool text_lost = false;
            if (i >= written) {
                const Unspooled &u = unspooled[size_t(i - written)];
                if (u.text_lost)
                    send_lost_text_error(u.text.c_str());
                else
                    send_not_run_error(u.text.c_str(), NOT_SPOOLED);
            } else if (readable && read_back(&text_lost)) {
                run_statement(text_lost);
            } else {
                // Not silently lost: an error in the statement's place.
                readable = false;
                send_not_run_error("", NOT_SPOOLED);
            }
        }
        sql_cmd[0] = '\0';
        close_file();
    }

    void close_file() {
        if (file != nullptr)
            fclose(file);
        file = nullptr;
        open = false;
        written = 0;
        unspooled.clear();
    }
};

Spool spool;

void spool_statement(bool text_lost) {
    pending_batch++;
    trace_log(2, "Batch %d cmd: <%s>\n", pending_batch, loggable(sql_cmd));
    spool.add(sql_cmd, text_lost);
    trace_log(1, "execute <%s> channel %d\n", loggable(sql_cmd), channel);
}

// The steps of the command loop. The statement being assembled is sql_cmd;
// text_lost tells that an element, or a part of one, did not make it in.

// Reads the header of the next request message, and opens the batch spool
// when the message starts a batch; false when the input ended or failed.
bool read_message(TupMsgHeader &hdr) {
    if (read_msg_header(channel, &hdr) < 0)
        return false;
    if (!spool.open && hdr.count > 1)
        spool.create();
    return true;
}

// Reads one element and joins it to sql_cmd: -1 when the connection or the
// element failed, 0 while the statement goes on, 1 when sql_cmd holds a
// complete statement (its closing ';' removed).
int assemble_element(bool &text_lost) {
    char elem[CMD_ELEM_SIZE];
    // The rest of a connect statement is as secret as its start.
    tup_conceal_statement = is_connect_text(sql_cmd);
    int r = read_command_element(channel, elem, 1);
    tup_conceal_statement = 0;
    if (r < 0)
        return -1;
    // A cut element is lost text whatever its kept part holds, even when
    // that part is skipped as blank or a comment.
    if (cmd_element_cut)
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
void take_statement(bool batch, bool &text_lost) {
    // An empty statement is answered by nothing, so it is not counted: the
    // batch then still ends with a reply marked last. One that is empty
    // because all its text was lost is answered.
    if (sql_cmd[0] != '\0' || text_lost) {
        if (batch)
            spool_statement(text_lost);
        else
            run_statement(text_lost);
    }
    sql_cmd[0] = '\0';
    text_lost = false;
}

// Ends a message of at most one element: outside a batch what it left is run
// as a statement; a batch is closed, its last statement spooled and every
// spooled one run. Then the replies go out.
void end_message(bool &text_lost) {
    if (!spool.open) {
        run_statement(text_lost);
    } else {
        if (sql_cmd[0] != '\0' || text_lost)
            spool_statement(text_lost);
        spool.run();
    }
    sql_cmd[0] = '\0';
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

void command_loop() {
    sql_cmd[0] = '\0';
    session_over = 0;
    bool text_lost = false;
    TupMsgHeader hdr;
    while (!session_over && read_message(hdr)) {
        bool batch = hdr.count > 1 || spool.open;
        bool failed = false;
        for (int i = 0; i < hdr.count && !session_over && !failed; i++) {
            int r = assemble_element(text_lost);
            failed = r < 0;
            if (r > 0)
                take_statement(batch, text_lost);
        }
        if (failed || session_over)
            break;
        if (spool.open)
            send_ack(channel);
        if (hdr.count <= 1)
            end_message(text_lost);
    }
    if (session_over)
        flush_send_buf(channel);
    spool.close_file();
    pending_batch = 0;
}
