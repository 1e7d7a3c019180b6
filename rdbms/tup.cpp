// Corvane mode's element protocol: element objects, their big-endian wire
// form, the send buffer in front of the client and the exact reads.
#include "tup.h"

#include "chanio.h"
#include "charmap.h"
#include "coding_be.h"
#include "errstdou.h"
#include "secrets.h"
#include "strs.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int channel = -1;
int64_t tup_total_read = 0;
int tup_conceal = 0;
int tup_conceal_statement = 0;

static unsigned char tup_send_buf[TUP_SEND_BUF_SIZE];
static int tup_send_fill = 0;

// value and data_size are separate because a number is kept in value and has no data. The data
// bytes are left unset for the caller to fill.
static TupElement *new_tup(int32_t type, int32_t value, int data_size) {
    auto *e = static_cast<TupElement *>(malloc(sizeof(TupElement) + size_t(data_size)));
    if (e == nullptr)
        execerror("Ostra Server;", "Memory overflow");
    e->tup_type = type;
    e->value = value;
    return e;
}

static TupElement *null_tup() {
    return new_tup(TUP_NULL, 0, 0);
}

// Copies the text through work into an element whose size counts the NUL, so "abc" gives size 4.
// Text that ends up empty becomes a null element, not an empty string. work is static and
// overwritten by the next call, so the element needs its own copy.
TupElement *add_tup_str_raw(const char *text, int length, int strip, int map) {
    static char work[10000];
    // An explicit length is cut here; a whole text passed with -1 can stay longer until
    // send_tup_str_to_channel cuts it.
    if (length >= TUP_MAX_STRING) {
        trace_log(1, "Truncating in %s field length %ld to %d\n", "add_tup_str_raw", long(length),
                  TUP_MAX_STRING);
        length = TUP_MAX_STRING;
    }
    // The work buffer bounds every copy, also for a whole text (length -1).
    int n = length;
    // A whole text too long for work gets an explicit length of 9999, which leaves one byte for
    // the NUL.
    if (n < 0 && text != nullptr && strnlen(text, sizeof work) >= sizeof work)
        n = int(sizeof work) - 1;
    trace_log(1, "add_tup_str_raw inp length: %d, strip: %d\n", length, strip);
    int len;
    if (strip) {
        len = trim_copy(text, n, work);
    } else {
        len = 0;
        if (text != nullptr && n != 0)
            len = int(strnlen(text, n < 0 ? sizeof work - 1 : size_t(n)));
        memcpy(work, text == nullptr ? "" : text, size_t(len));
        work[len] = '\0';
    }
    int size = len + 1;
    trace_log(1, "add_tup_str_raw ret length: %d\n", size);
    if (size == 1) {
        trace_log(1, "add_tup_str: null string\n");
        return null_tup();
    }
    TupElement *e = new_tup(TUP_STRING, size, size);
    if (map)
        map_chars(tup_data(e), work, map_to_client, size);
    else
        memcpy(tup_data(e), work, size_t(size));
    trace_log(1, "add_tup_str: <%s>\n", tup_data(e));
    return e;
}

TupElement *add_tup_str(const char *text, int length, int map) {
    return add_tup_str_raw(text, length, 1, map);
}

// text must not be null, as strlen reads it at once. An empty text becomes a null element.
TupElement *add_tup_flt(const char *text) {
    int size = int(strlen(text)) + 1;
    if (size == 1) {
        trace_log(1, "add_tup_flt: null value\n");
        return null_tup();
    }
    TupElement *e = new_tup(TUP_FLOAT_TEXT, size, size);
    memcpy(tup_data(e), text, size_t(size));
    trace_log(1, "add_tup_flt: <%s>\n", tup_data(e));
    return e;
}

// Blank text gives a null element, but text that does not start with a number gives the number 0.
// Parsing stops at the first character that does not belong, so "12abc" gives 12.
TupElement *add_tup_int(const char *text, int length) {
    char work[500];
    int n = length;
    if (n < 0 || n > int(sizeof work) - 1)
        n = int(sizeof work) - 1;
    if (trim_copy(text, n, work) == 0)
        return null_tup();
    long v = strtol(work, nullptr, 10);
    // Values beyond 32 bits stop at the nearest limit instead of wrapping: 3000000000 becomes
    // 2147483647.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return new_tup(TUP_NUMBER, int32_t(v), 0);
}

// length counts the data alone, with no NUL added. A zero or negative length gives a binary
// element of length 0, which is different from a null element.
TupElement *add_tup_bin(const void *data, int length) {
    if (length < 0)
        length = 0;
    TupElement *e = new_tup(TUP_BINARY, length, length);
    if (length > 0)
        memcpy(tup_data(e), data, size_t(length));
    if (length == 1)
        trace_log(1, "add_tup_bin: empty value\n");
    else
        trace_log(1, "add_tup_bin: %.*s>\n", length, tup_data(e));
    return e;
}

static void send_word_pair(int32_t a, int32_t b) {
    unsigned char w[8];
    put_be32(w, 0, a);
    put_be32(w, 4, b);
    add_send_buf(channel, w, 8);
}

static void send_word(int32_t a) {
    unsigned char w[4];
    put_be32(w, 0, a);
    add_send_buf(channel, w, 4);
}

void send_msg_type() {
    trace_log(2, "send_msg_type: %ld\n", 0L);
    send_word(0);
}

void send_tup_array_header(int32_t n) {
    trace_log(2, "send_tup_array_header size: %d\n", n);
    send_word_pair(TUP_ARRAY, n);
}

void send_tup_num(int32_t n) {
    trace_log(2, "send_tup_num: %ld\n", long(n));
    send_word_pair(TUP_NUMBER, n);
}

void send_tup_null() {
    trace_log(2, "send_tup_null\n");
    send_word(TUP_NULL);
}

// A null goes out as its type word alone, a number as type and value, the rest as type, size and
// data. A type without a case here sends nothing.
void send_tup_str_to_channel(TupElement *e) {
    switch (e->tup_type) {
    case TUP_NUMBER:
        trace_log(2, "sending tup number: %d\n", e->value);
        send_word_pair(TUP_NUMBER, e->value);
        return;
    case TUP_NULL:
        trace_log(2, "sending null value\n");
        send_word(TUP_NULL);
        return;
    case TUP_FLOAT_TEXT:
        // The element itself is changed, so it now counts as a string and falls under the string
        // limit below.
        e->tup_type = TUP_STRING;
        [[fallthrough]];
    case TUP_STRING:
    case TUP_BINARY: {
        int32_t size = e->value;
        // A string of size 2001 gets a NUL at index 1999 and goes out as 2000 bytes. The cut comes
        // before the header is written, because the header announces the size. Binaries are not
        // cut.
        if (e->tup_type == TUP_STRING && size > TUP_MAX_STRING - 1) {
            trace_log(1, "Truncating field in %s length %ld to %d\n", "send_tup_str_to_channel",
                      long(size), TUP_MAX_STRING);
            tup_data(e)[TUP_MAX_STRING - 1] = '\0';
            size = TUP_MAX_STRING;
        }
        trace_log(2, "sending tup_type %d size: %d\n", e->tup_type, size);
        send_word_pair(e->tup_type, size);
        add_send_buf(channel, tup_data(e), size);
        return;
    }
    default:
        return;
    }
}

// Takes ownership: the element is freed even if its bytes could not be queued, so the caller must
// not use it afterwards.
void send_free_tup(TupElement *e) {
    send_tup_str_to_channel(e);
    free(e);
}

int add_send_buf(int fd, const void *data, int n) {
    trace_log(3, "send buf has to send %d bytes\n", n);
    if (debug_level >= 3)
        dump_bytes(data, n);
    int r = 0;
    if (tup_send_fill + n > TUP_SEND_BUF_SIZE)
        r = flush_send_buf(fd);
    if (n > TUP_SEND_BUF_SIZE)
        return r < 0 ? -1 : send_buf(fd, data, n);
    if (r < 0)
        return -1;
    assert(n >= 0 && tup_send_fill + n <= TUP_SEND_BUF_SIZE);
    memcpy(tup_send_buf + tup_send_fill, data, size_t(n));
    tup_send_fill += n;
    return n;
}

int flush_send_buf(int fd) {
    assert(tup_send_fill >= 0 && tup_send_fill <= TUP_SEND_BUF_SIZE);
    int r = send_buf(fd, tup_send_buf, tup_send_fill);
    tup_send_fill = 0;
    return r;
}

int send_buf(int fd, const void *data, int n) {
    static const WriteReport report{"send_buf ret: %d, errno: %d\n", "Ostra Server;",
                                    "send_buf error: %d", true};
    return write_all(fd, data, n, report);
}

int tup_get(int fd, void *buf, int n) {
    if (n <= 0)
        return 0;
    static const ReadReport report{"Ostra Server;",
                                   "Trying to read %d bytes\n",
                                   "tup_get has already read: %d bytes\n",
                                   nullptr,
                                   "tup_get timeout\n",
                                   "tup_get EOF\n",
                                   "tup_get read error len=%d, errno=%d\n",
                                   nullptr,
                                   &tup_total_read,
                                   true};
    trace_log(3, "tup_get has to read %d bytes Channel: %d\n", n, fd);
    if (read_all(fd, buf, n, report) < 0)
        return -1;
    trace_log(3, "Total read: %lld\n", static_cast<long long>(tup_total_read));
    if (debug_level >= 4) {
        if (tup_conceal || tup_conceal_statement ||
            is_connect_text(static_cast<const char *>(buf), n))
            trace_log(4, "<%d bytes not shown>\n", n);
        else
            dump_bytes(buf, n);
    }
    return n;
}

int read_msg_header(int fd, TupMsgHeader *hdr) {
    unsigned char b[12];
    if (tup_get(fd, b, 12) != 12)
        return -1;
    hdr->first = get_be32(b, 0);
    hdr->second = get_be32(b, 4);
    hdr->count = get_be32(b, 8);
    return 12;
}

int read_elem_header(int fd, TupElemHeader *eh) {
    unsigned char b[8];
    if (tup_get(fd, b, 8) != 8)
        return -1;
    eh->type = get_be32(b, 0);
    eh->length = get_be32(b, 4);
    return 8;
}

void dump_bytes(const void *data, int n) {
    if (debug_level < 1 || debug_log == nullptr)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Twenty values of at most four characters, such as "255 ", take 80 bytes, and the NUL follows
    // them.
    char line[20 * 4 + 2];
    int len = 0;
    for (int i = 0; i < n; i++) {
        len += snprintf(line + len, sizeof line - size_t(len), "%02d ", p[i]);
        if ((i + 1) % 20 == 0) {
            trace_log(1, "%s\n", line);
            len = 0;
            line[0] = '\0';
        }
    }
    // Writes the last partial line: 45 bytes give two full lines and one of five values. When n is
    // a multiple of 20, zero included, an empty line ends the dump.
    trace_log(1, "%s\n", len > 0 ? line : "");
}
