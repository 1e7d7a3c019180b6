// Omra mode's record transport: header slots, the buffered send of a record
// and the read-ahead that takes records apart.
#include "tevtcp.h"

#include "chanio.h"
#include "errstdou.h"
#include "secrets.h"
#include "sqlcursor.h"
#include "strfile.h"
#include "strs.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

int rec_conceal = 0;

static char rec_send_buf[REC_SEND_BUF_SIZE];
static int rec_send_fill = 0;

static int slot_width(RecSlot slot) {
    if (slot == REC_TYPE)
        return 1;
    return slot == REC_TXTLEN ? 7 : 8;
}

// Leading white space is skipped and reading stops at the first non-digit, so a blank slot gives 0
// and "12 x" gives 12. At most eight characters are looked at, too few to overflow a long.
long rec_slot(const TevRecord *r, RecSlot slot) {
    // A slot may lack its NUL, so the number is read within the slot only.
    const char *p = r->head + slot;
    int w = slot_width(slot), i = 0;
    while (i < w && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '\v' ||
                     p[i] == '\f'))
        i++;
    bool neg = false;
    if (i < w && (p[i] == '-' || p[i] == '+'))
        neg = p[i++] == '-';
    long v = 0;
    for (; i < w && p[i] >= '0' && p[i] <= '9'; i++)
        v = v * 10 + (p[i] - '0');
    return neg ? -v : v;
}

void put_dec_field(char *p, int width, long v) {
    // hi is the largest number of width - 1 digits; lo has one digit fewer to leave room for the
    // minus sign. Width 8 gives 9999999 and -999999, width 7 gives 999999 and -99999.
    long hi = 0;
    for (int i = 1; i < width; i++)
        hi = hi * 10 + 9;
    long lo = -(hi / 10);
    if (v > hi)
        v = hi;
    if (v < lo)
        v = lo;
    // Clearing the whole field supplies the NUL and keeps digits of an earlier, longer number from
    // travelling with the record.
    memset(p, 0, size_t(width));
    // The clamp above makes the text fit with its NUL; format apart so the
    // copy is bounded by the slot whatever the compiler can prove.
    char text[24];
    int n = snprintf(text, sizeof text, "%ld", v);
    if (n > 0)
        memcpy(p, text, size_t(n < width ? n : width - 1));
}

void set_rec_slot(TevRecord *r, RecSlot slot, long v) {
    put_dec_field(r->head + slot, slot_width(slot), v);
}

static bool fatal_io() {
    return io_errors_fatal != 0;
}

int flush_snd_msg(int fd, const void *data, int n) {
    trace_log(3, "flush_snd_msg has to send fd: %d buf: %x size: %d\n", fd,
              unsigned(uintptr_t(data)), n);
    static const WriteReport report{"flush_snd_msg got ret: %d errno: %d\n", "flush_snd_msg",
                                    "error: %d", false};
    return write_all(fd, data, n, report);
}

// The buffer never holds a full block: a block that would fill it goes out.
int send_buf_buffered(int fd, const void *data, int n) {
    assert(n >= 0 && rec_send_fill >= 0 && rec_send_fill < REC_SEND_BUF_SIZE);
    const char *p = static_cast<const char *>(data);
    int copied = 0, rest = 0, result = n;
    if (n > REC_SEND_BUF_SIZE - 1) {
        int r = flush_snd_msg(fd, rec_send_buf, rec_send_fill);
        rec_send_fill = 0;
        if (r < 0 || flush_snd_msg(fd, p, n) < 0)
            result = -1;
    } else if (rec_send_fill + n >= REC_SEND_BUF_SIZE) {
        copied = REC_SEND_BUF_SIZE - rec_send_fill;
        memcpy(rec_send_buf + rec_send_fill, p, size_t(copied));
        int r = flush_snd_msg(fd, rec_send_buf, REC_SEND_BUF_SIZE);
        rec_send_fill = 0;
        if (r < 0) {
            result = -1;
        } else {
            rest = n - copied;
            memcpy(rec_send_buf, p + copied, size_t(rest));
            rec_send_fill = rest;
        }
    } else {
        memcpy(rec_send_buf + rec_send_fill, p, size_t(n));
        rec_send_fill += n;
        rest = n;
    }
    assert(rec_send_fill < REC_SEND_BUF_SIZE);
    trace_log(3, "send_buf_buffered end-len: %d, copied: %d, rest: %d\n", rec_send_fill, copied,
              rest);
    return result;
}

// The body must already be in recbuf. A 'w' record stays queued so that several can share one
// send, while another type pushes out the whole queue.
void snd_record(SqlCursor *c, char type, int body_len) {
    TevRecord *r = &c->recbuf;
    if (body_len < 0)
        body_len = 0;
    if (body_len > REC_BODY_MAX)
        body_len = REC_BODY_MAX;
    r->head[REC_TYPE] = type;
    set_rec_slot(r, REC_LEN, body_len);
    set_rec_slot(r, REC_CU, c->CU);
    set_rec_slot(r, REC_AC, c->AC);
    set_rec_slot(r, REC_PR, c->PR);
    set_rec_slot(r, REC_FI, c->FI);
    set_rec_slot(r, REC_SQLERR, c->SQLERR);

    // Trimmed into a local buffer because src may be r->text itself, which is also the
    // destination. With a code other than AC_DONE or AC_ERROR, whatever the caller left in r->text
    // is sent.
    char text[REC_TEXT_SIZE];
    const char *src = r->text;
    if (c->AC == AC_DONE)
        src = c->msgtext;
    else if (c->AC == AC_ERROR)
        src = c->errtext;
    int tlen = trim_copy(src, REC_TEXT_MAX, text);
    if (c->AC == AC_ERROR)
        c->errtext[0] = '\0';
    memcpy(r->text, text, size_t(tlen) + 1);
    set_rec_slot(r, REC_TXTLEN, tlen);
    trace_log(3, "TXTMSG len: %d, <%s>\n", tlen, r->text);

    int fd = c->IOD;
    bool ok = send_buf_buffered(fd, r->head, REC_HEAD_SIZE) >= 0;
    if (ok && tlen > 0)
        ok = send_buf_buffered(fd, r->text, tlen) >= 0;
    if (ok && body_len > 0)
        ok = send_buf_buffered(fd, r->body, body_len) >= 0;
    // Text set for this record must not go out again with the next one.
    r->text[0] = '\0';
    if (ok && type != 'w') {
        flush_snd_msg(fd, rec_send_buf, rec_send_fill);
        rec_send_fill = 0;
    }
    if (!ok)
        rec_send_fill = 0; // a broken connection keeps nothing for the next one
}

int get_msg(SqlCursor *c, void *buf, int n) {
    int fd = c->IOD;
    if (rec_send_fill > 0) {
        int r = flush_snd_msg(fd, rec_send_buf, rec_send_fill);
        rec_send_fill = 0;
        if (r < 0) {
            if (fatal_io())
                execerror("flush_snd_msg_buf", "error: %d", errno);
            return -1;
        }
    }
    trace_log(3, "get_msg has to read on fd: %d buf: %x size: %d\n", fd, unsigned(uintptr_t(buf)),
              n);
    if (fd < 0 || fd >= REC_MAX_SOCKETS) {
        trace_log(1, "get_msg: no read-ahead for fd: %d\n", fd);
        return -1;
    }
    if (n <= 0)
        return 0;
    // Only a read(2) is traced: a record taken whole from the read-ahead
    // costs no read, and no line.
    static const ReadReport report{"get_msg",
                                   nullptr,
                                   nullptr,
                                   "get_msg read on fd: %d size: %d errno: %d\n",
                                   "get_msg: no data on fd: %d in time\n",
                                   nullptr,
                                   nullptr,
                                   "error, errno: %d",
                                   nullptr,
                                   false};
    return read_all(fd, buf, n, report);
}

int get_rec_head(SqlCursor *c) {
    // Cleared so that a header that does not arrive is not traced under the previous record's
    // type.
    c->recbuf.head[REC_TYPE] = 0;
    int r = get_msg(c, c->recbuf.head, REC_HEAD_SIZE);
    trace_record(c, r > 0 ? "RECHEAD" : "RECHEADERROR");
    return r;
}

// Must follow a successful get_rec_head, whose slots supply both lengths.
int get_rec_body(SqlCursor *c) {
    TevRecord *r = &c->recbuf;
    long tlen = rec_slot(r, REC_TXTLEN);
    long len = rec_slot(r, REC_LEN);
    // The peer supplies these lengths and they bound the copies into text and body, so they are
    // checked before either is read. The upper limits leave one byte in each array for the NUL.
    bool ok = tlen >= 0 && tlen <= REC_TEXT_MAX && len >= 0 && len <= REC_BODY_MAX;
    if (ok && tlen > 0)
        ok = get_msg(c, r->text, int(tlen)) >= 0;
    if (ok) {
        r->text[tlen] = '\0';
        trace_log(3, "TEXTMSG: %d, <%s>\n", int(tlen), r->text);
    }
    if (ok && len > 0)
        ok = get_msg(c, r->body, int(len)) >= 0;
    if (!ok) {
        trace_record(c, "RECBODYERROR");
        return -1;
    }
    r->body[len] = '\0';
    // The cursor is updated after text and body are complete, so a failed record leaves its status
    // and messages as they were.
    c->CU = int(rec_slot(r, REC_CU));
    c->AC = int(rec_slot(r, REC_AC));
    c->PR = int(rec_slot(r, REC_PR));
    c->FI = int(rec_slot(r, REC_FI));
    c->SQLERR = int(rec_slot(r, REC_SQLERR));
    if (c->AC == AC_DONE)
        memcpy(c->msgtext, r->text, size_t(tlen) + 1);
    else if (c->AC == AC_ERROR || c->AC == AC_REFUSED)
        memcpy(c->errtext, r->text, size_t(tlen) + 1);
    trace_record(c, "RECBODY");
    // The unsigned cast keeps a type byte above 127 from turning negative and being confused with
    // -1.
    return static_cast<unsigned char>(r->head[REC_TYPE]);
}

int get_record(SqlCursor *c) {
    if (get_rec_head(c) < 0)
        return -1;
    return get_rec_body(c);
}

void trace_record(SqlCursor *c, const char *label) {
    if (debug_level < 3)
        return;
    const TevRecord *r = &c->recbuf;
    // Only a body that has just been read belongs to this header; a login or
    // opening record's body and a connect text are never shown.
    const char *body = "";
    int len = 0;
    if (strcmp(label, "RECBODY") == 0 && !rec_conceal && r->head[REC_TYPE] != 'U') {
        len = int(rec_slot(r, REC_LEN));
        if (len < 0 || len > REC_BODY_MAX || is_connect_text(r->body, len))
            len = 0;
        body = r->body;
    }
    // The precision bounds the read of a slot that lacks its NUL and shows at most six characters:
    // 1234567 appears as 123456.
    trace_log(3,
              "SQL %s IOD:%d TYPE:%c LEN:%-.6s CU:%-.6s AC:%-.6s PR:%-.6s FI:%-.6s "
              "SQLERR:%-.6s\n<%.*s>\n",
              label, c->IOD, r->head[REC_TYPE] ? r->head[REC_TYPE] : ' ', r->head + REC_LEN,
              r->head + REC_CU, r->head + REC_AC, r->head + REC_PR, r->head + REC_FI,
              r->head + REC_SQLERR, len, body);
}

int service_port(int type) {
    static const char *const names[] = {"ora_tevsrv", "ing_tevsrv", "inf_tevsrv", "syb_tevsrv",
                                        "sdb_tevsrv", "ada_tevsrv", "mum_tevsrv", "vsk_tevsrv"};
    // type indexes names, so its range is checked first. Without a services entry, type 3 gives
    // port 11023.
    if (type < 0 || type > 7)
        execerror("SQLSRV", strfile_fmt(3, "%d"), type);
    int port = 11020 + type;
    if (const servent *s = getservbyname(names[type], "tcp"))
        port = ntohs(uint16_t(s->s_port));
    trace_log(2, "using %d TCP/IP portnumber\n", port);
    return port;
}
