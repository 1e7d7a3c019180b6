// Element protocol of corvane mode: typed elements with every integer in
// 32-bit big-endian form, a 10000-byte send buffer in front of the client
// socket and exact-length reads of request messages.
#pragma once

#include <cstdint>

constexpr int32_t TUP_NUMBER = 1;
constexpr int32_t TUP_STRING = 2;
constexpr int32_t TUP_BINARY = 3;
constexpr int32_t TUP_ARRAY = 4;
constexpr int32_t TUP_NULL = 5;
constexpr int32_t TUP_FLOAT_TEXT = 99; // in memory only; goes out as a string
constexpr int TUP_MAX_STRING = 2000;
constexpr int TUP_SEND_BUF_SIZE = 10000;

// One heap block (plain allocator, release with free()): the two header
// words, then `value` bytes of data for strings, float texts and binaries.
struct TupElement {
    int32_t tup_type;
    int32_t value; // number: the value; string/float text: size with NUL; binary: length
};

inline char *tup_data(TupElement *e) {
    return reinterpret_cast<char *>(e + 1);
}
inline const char *tup_data(const TupElement *e) {
    return reinterpret_cast<const char *>(e + 1);
}

struct TupMsgHeader {
    int32_t first;
    int32_t second;
    int32_t count; // elements that follow
};

struct TupElemHeader {
    int32_t type;
    int32_t length; // data bytes that follow
};

// Socket of the client; set by the listener after accept.
extern int channel;
// Bytes read by tup_get so far (debug lines only); a long session passes 2 GiB.
extern int64_t tup_total_read;
// While set, tup_get does not dump what it read: set for the login message,
// which carries the password.
extern int tup_conceal;
// While set, elements are read as parts of a connect statement: neither
// their text nor their bytes reach the log.
extern int tup_conceal_statement;

// Constructors; length -1 means the whole text. Allocation failure is fatal.
TupElement *add_tup_str_raw(const char *text, int length, int strip, int map);
TupElement *add_tup_str(const char *text, int length, int map);
TupElement *add_tup_flt(const char *text);
TupElement *add_tup_int(const char *text, int length);
TupElement *add_tup_bin(const void *data, int length);

// Senders: the bytes go to the send buffer of `channel`.
void send_msg_type();
void send_tup_array_header(int32_t n);
void send_tup_num(int32_t n);
void send_tup_null();
void send_tup_str_to_channel(TupElement *e);
void send_free_tup(TupElement *e);

// Send buffer. A write error is fatal ("Ostra Server;") unless io_errors_fatal
// is clear; then these return -1 and the buffer is emptied.
int add_send_buf(int fd, const void *data, int n);
int flush_send_buf(int fd);
int send_buf(int fd, const void *data, int n);

// Reads exactly n bytes through the connection's read-ahead (chanio), so a
// message that arrives in one piece costs one read(2): n, 0 for n <= 0, -1 at
// end of input, on a read error or when read_deadline passes.
int tup_get(int fd, void *buf, int n);
int read_msg_header(int fd, TupMsgHeader *hdr);  // 12 or -1
int read_elem_header(int fd, TupElemHeader *eh); // 8 or -1

void dump_bytes(const void *data, int n);
