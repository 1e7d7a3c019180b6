// The engine adapter: command texts of a cursor run against veskd through
// libvesk, and the gateway's own builtins (connect, release, savepoints...).
#include "vesklite.h"

#include "errstdou.h"
#include "libvesk.h"
#include "secrets.h"
#include "strfile.h"
#include "strs.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

veskResult *loc_results[MAX_CURSORS + 1];
char connect_db[CONNECT_NAME_SIZE];
char connect_host[CONNECT_NAME_SIZE];
bool describe_mode = false;
int connect_timeout_seconds = 10;

namespace {

int describe_cu = 0; // the cursor whose describe set describe_mode

struct LocBuiltin {
    const char *name;
    int (*handler)(SqlCursor *c, char *arg);
    int msgid; // 0: the handler's own texts stand
};

const LocBuiltin loc_builtins[] = {
    {"CONNECT", builtin_connect, 0},
    {"RELEASE", builtin_release, 19},
    {"CREATE DATABASE", builtin_create_db, 0},
    {"DROP DATABASE", builtin_drop_db, 0},
    {"SHUTDOWN", builtin_shutdown, 0},
    {"RELOAD", builtin_reload, 0},
    {"BACKTOSAVEPOINT", builtin_backtosavepoint, 22},
    {"SETSAVEPOINT", builtin_setsavepoint, 22},
    {"", nullptr, 0},
};

const char LOST_SERVER_TEXT[] = "VESK server has gone away";

// The library closes a connection whenever it reports it gone or cannot read
// an answer to the end, and may hand the same descriptor number to the next
// connection of another cursor; so the cursor stops naming it (and RELEASE
// never closes someone else's). Right after the failed call nothing can have
// taken the number yet, so a closed descriptor tells.
void note_lost_connection(SqlCursor *c) {
    if (c->dbsock <= 0)
        return;
    if (strcmp(veskErrorText, LOST_SERVER_TEXT) == 0 ||
        (fcntl(c->dbsock, F_GETFD) < 0 && errno == EBADF))
        c->dbsock = -1;
}

// Formats into dst of size bytes, cutting what does not fit.
__attribute__((format(printf, 3, 4))) void cut_text(char *dst, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dst, size, fmt, ap);
    va_end(ap);
}

void keep_message(char *dst, const char *text) {
    cut_text(dst, CURSOR_TEXT_SIZE, "%s", text);
}

// True when text begins with name, the letters of text taken in upper case;
// no word boundary, so CONNECTED is CONNECT with the argument ED.
bool starts_with_name(const char *text, const char *name) {
    for (size_t i = 0; name[i] != '\0'; i++) {
        unsigned char t = static_cast<unsigned char>(text[i]);
        if (t >= 'a' && t <= 'z')
            t = static_cast<unsigned char>(t - 'a' + 'A');
        if (t != static_cast<unsigned char>(name[i]))
            return false;
    }
    return true;
}

volatile sig_atomic_t connect_alarm_rang = 0;
volatile sig_atomic_t connect_sock = -1; // the socket veskConnect is opening
void on_connect_alarm(int) {
    connect_alarm_rang = 1;
    // The library retries an interrupted read, so a peer that accepted the
    // connection and never greets is cut off only by shutting the socket down.
    if (connect_sock >= 0)
        shutdown(connect_sock, SHUT_RDWR);
}

// The descriptor the next socket() gets: the lowest free one.
int next_descriptor() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return fd;
}

// veskConnect within connect_timeout_seconds: a host that drops the
// connection request, or accepts it and says nothing, would otherwise hold
// the process for minutes or for good. The library's first new descriptor is
// its socket, so the alarm knows which one to shut down.
int bounded_connect(const char *host) {
    struct sigaction on = {};
    struct sigaction old = {};
    on.sa_handler = on_connect_alarm;
    sigemptyset(&on.sa_mask);
    on.sa_flags = 0; // no SA_RESTART: the blocked connect must return
    sigaction(SIGALRM, &on, &old);
    connect_alarm_rang = 0;
    connect_sock = next_descriptor();
    int limit = connect_timeout_seconds > 0 ? connect_timeout_seconds : 1;
    unsigned pending = alarm(unsigned(limit));
    int sock = veskConnect(host);
    alarm(0);
    connect_sock = -1;
    sigaction(SIGALRM, &old, nullptr);
    if (pending > 0)
        alarm(pending);
    if (connect_alarm_rang) {
        // Rung just after the handshake: that connection is shut down already.
        if (sock >= 0)
            veskClose(sock);
        cut_text(veskErrorText, VESK_ERROR_TEXT_SIZE,
                 "Can't connect to VESK server on %s: no answer within %d seconds",
                 host ? host : "localhost", limit);
        return -1;
    }
    return sock;
}

void replace_result(SqlCursor *c, veskResult *r) {
    veskResult *&slot = loc_results[c->CU];
    if (slot == r)
        return;
    forget_values(c);
    veskFreeResult(slot);
    slot = r;
}

void connect_if_needed(SqlCursor *c) {
    if (c->dbsock == 0) {
        char none[1] = "";
        builtin_connect(c, none);
    }
}

// Outcome of an administrative request: its success text or the engine's error.
int admin_outcome(SqlCursor *c, int rc, const char *done) {
    if (rc < 0) {
        loc_db_error(c);
        return -1;
    }
    keep_message(c->msgtext, done);
    return 0;
}

// The part after the last white-space character of text.
const char *last_word(const char *text) {
    const char *last = text;
    for (const char *p = text; *p != '\0'; p++)
        if (isspace(static_cast<unsigned char>(*p)))
            last = p + 1;
    return last;
}

enum ListRequest { LIST_NONE, LIST_FIELDS, LIST_TABLES, LIST_DBS };

ListRequest list_request(const char *text) {
    if (strncase_compare(text, "describe", 4) == 0 || strncase_compare(text, "show table", 10) == 0)
        return LIST_FIELDS;
    if (strncase_compare(text, "cat", 3) == 0 || strncase_compare(text, "show catalog", 12) == 0 ||
        strncase_compare(text, "pub_cat", 7) == 0)
        return LIST_TABLES;
    if (strncase_compare(text, "show databases", 14) == 0)
        return LIST_DBS;
    return LIST_NONE;
}

} // namespace

bool in_describe_mode(const SqlCursor *c) {
    return describe_mode && describe_cu == c->CU;
}

void reset_cursor(SqlCursor *c) {
    c->AC = AC_RESET;
    c->SQLERR = 0;
    c->PR = 0;
    c->FI = 0;
    c->msgtext[0] = '\0';
    c->errtext[0] = '\0';
    describe_mode = false;
    describe_cu = 0;
}

void loc_db_error(SqlCursor *c) {
    note_lost_connection(c);
    c->AC = AC_ERROR;
    c->SQLERR = -1;
    cut_text(c->errtext, CURSOR_TEXT_SIZE, "Vesk %s %s", strfile_msg(5), veskErrorText);
}

int LocDbCmd(SqlCursor *c, char *text) {
    char none[1] = "";
    if (text == nullptr)
        text = none;
    if (!is_connect_text(text))
        trace_log(1, "LocDbCmd STRING:<%s>\n", text);
    reset_cursor(c);
    if (run_builtin(c, text) != -1)
        return c->SQLERR;
    connect_if_needed(c);
    int listed = vesk_builtin(c, text);
    if (listed < 0) {
        loc_db_error(c);
        return c->SQLERR;
    }
    if (listed == 0) {
        if (veskQuery(c->dbsock, text) < 0) {
            loc_db_error(c);
            return c->SQLERR;
        }
        replace_result(c, veskStoreResult());
    }
    // A result without columns is no result set: nothing could describe or fetch it.
    veskResult *r = loc_results[c->CU];
    if (r != nullptr && !in_describe_mode(c) && r->numFields < 1) {
        replace_result(c, nullptr);
        r = nullptr;
    }
    if (r != nullptr) {
        if (!in_describe_mode(c))
            c->FI = r->numFields;
        LocDbDescribe(c);
        c->AC = AC_RESULT;
        c->PR = c->FI;
    } else {
        c->AC = AC_DONE;
        keep_message(c->msgtext, strfile_msg(22));
        c->PR = 1;
    }
    c->SQLERR = 0;
    return c->SQLERR;
}

int run_builtin(SqlCursor *c, char *text) {
    if (text[0] == '\0')
        return 0;
    const LocBuiltin *b = loc_builtins;
    while (b->handler != nullptr && !starts_with_name(text, b->name))
        b++;
    if (b->handler == nullptr)
        return -1;
    char *arg = trim_in_place(text + strlen(b->name));
    c->SQLERR = 0;
    b->handler(c, arg);
    if (c->SQLERR == 0) {
        c->AC = AC_DONE;
        c->PR = 1;
        if (b->msgid != 0)
            keep_message(c->msgtext, strfile_msg(b->msgid)); // msgids: 19, 22
    } else if (b->msgid != 0) {
        loc_db_error(c);
    }
    return 1;
}

int builtin_connect(SqlCursor *c, char *arg) {
    // Never traced: the argument names where a client logs in.
    connect_db[0] = connect_host[0] = '\0';
    const char *p = arg;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    const char *at = strchr(p, '@');
    int dblen = at ? int(at - p) : int(strlen(p));
    cut_text(connect_db, sizeof connect_db, "%.*s", dblen, p);
    if (at != nullptr)
        cut_text(connect_host, sizeof connect_host, "%s", at + 1);

    builtin_release(c, nullptr);
    c->dbsock = bounded_connect(connect_host[0] ? connect_host : nullptr);
    if (c->dbsock < 0) {
        c->AC = AC_ERROR;
        cut_text(c->errtext, CURSOR_TEXT_SIZE, "Vesk %s", veskErrorText);
        c->SQLERR = -1;
        return -1;
    }
    if (connect_host[0])
        cut_text(c->msgtext, CURSOR_TEXT_SIZE, "Connected Internally on %s", connect_host);
    else
        keep_message(c->msgtext, "Connected Internally");
    if (connect_db[0] == '\0')
        return 0;
    if (veskSelectDB(c->dbsock, connect_db) < 0) {
        note_lost_connection(c);
        c->AC = AC_ERROR;
        c->SQLERR = -1;
        cut_text(c->errtext, CURSOR_TEXT_SIZE, "Vesk %s, Connected Internally", veskErrorText);
        return -1;
    }
    if (connect_host[0])
        cut_text(c->msgtext, CURSOR_TEXT_SIZE, "Connected to %s on %s", connect_db, connect_host);
    else
        cut_text(c->msgtext, CURSOR_TEXT_SIZE, "Connected to %s", connect_db);
    return 0;
}

int builtin_release(SqlCursor *c, char *) {
    if (c->dbsock > 0)
        veskClose(c->dbsock);
    c->dbsock = 0;
    c->SQLERR = 0;
    return 0;
}

int builtin_create_db(SqlCursor *c, char *arg) {
    connect_if_needed(c);
    return admin_outcome(c, veskCreateDB(c->dbsock, arg), "Database created");
}

int builtin_drop_db(SqlCursor *c, char *arg) {
    connect_if_needed(c);
    return admin_outcome(c, veskDropDB(c->dbsock, arg), "Database deleted");
}

int builtin_shutdown(SqlCursor *c, char *) {
    connect_if_needed(c);
    return admin_outcome(c, veskShutdown(c->dbsock), "Database shutdown");
}

int builtin_reload(SqlCursor *c, char *) {
    connect_if_needed(c);
    return admin_outcome(c, veskReloadAcl(c->dbsock), "Database reloaded");
}

// This engine has no transactions; the suite's clients still send these.
int builtin_setsavepoint(SqlCursor *, char *) {
    return 0;
}
int builtin_backtosavepoint(SqlCursor *, char *) {
    return 0;
}

int vesk_builtin(SqlCursor *c, char *text) {
    if (!is_connect_text(text))
        trace_log(1, "Vesk builtin gets str <%s>\n", text);
    trim_in_place(text);
    ListRequest kind = list_request(text);
    if (kind == LIST_NONE)
        return 0;
    const char *table = last_word(text);
    veskResult *r = nullptr;
    switch (kind) {
    case LIST_FIELDS:
        r = veskListFields(c->dbsock, table);
        if (r == nullptr) {
            note_lost_connection(c);
        } else if (r->numFields < 1) {
            // The engine answers an unknown table with an empty field list.
            veskFreeResult(r);
            r = nullptr;
        }
        if (r != nullptr) {
            describe_mode = true;
            describe_cu = c->CU;
        } else {
            cut_text(veskErrorText, VESK_ERROR_TEXT_SIZE, "Couldn't describe <%s>", table);
        }
        break;
    case LIST_TABLES:
        r = veskListTables(c->dbsock);
        if (r == nullptr) {
            note_lost_connection(c);
            cut_text(veskErrorText, VESK_ERROR_TEXT_SIZE, "Couldn't list tables in %s", connect_db);
        }
        break;
    default:
        r = veskListDBs(c->dbsock);
        if (r == nullptr) {
            note_lost_connection(c);
            cut_text(veskErrorText, VESK_ERROR_TEXT_SIZE,
                     "Couldn't describe database, Host:%s Database:%s", connect_host, connect_db);
        }
        break;
    }
    replace_result(c, r);
    if (r != nullptr)
        return 1;
    loc_db_error(c);
    return -1;
}

int loc_db_release(SqlCursor *c) {
    builtin_release(c, nullptr);
    return 0;
}

int loc_store_blob(SqlCursor *, const char *, const char *, const char *, const char *) {
    return 0;
}
