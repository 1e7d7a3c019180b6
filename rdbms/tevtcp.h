// Record transport of omra mode: a 56-byte ASCII header of decimal slots, a
// short text and a body, sent through one per-process send buffer and read
// through a read-ahead buffer per socket.
#pragma once

#include "chanio.h" // clear_read_ahead, for whoever closes a record socket

constexpr int REC_HEAD_SIZE = 56;
constexpr int REC_TEXT_SIZE = 256; // text and its NUL
constexpr int REC_TEXT_MAX = 255;
constexpr int REC_BODY_MAX = 65540;
constexpr int REC_SEND_BUF_SIZE = 4096;
// The read-ahead of a socket is that of chanio (READ_AHEAD_SIZE bytes);
// records are read only on sockets 0 to 99.
constexpr int REC_MAX_SOCKETS = 100;

// Offsets of the header slots; every slot but TYPE (one letter) and the text
// length (7 bytes) is 8 bytes wide.
enum RecSlot {
    REC_LEN = 0,
    REC_CU = 8,
    REC_AC = 16,
    REC_PR = 24,
    REC_FI = 32,
    REC_SQLERR = 40,
    REC_TYPE = 48,
    REC_TXTLEN = 49,
};

struct TevRecord {
    char head[REC_HEAD_SIZE];    // as it travels
    char text[REC_TEXT_SIZE];    // the text and its NUL
    char body[REC_BODY_MAX + 1]; // the body and the NUL the receiver puts behind it
};

struct SqlCursor;

// While set, trace_record shows no body: the listener sets it for the opening
// record, which names the user.
extern int rec_conceal;

// The value of a header slot, read within its width as a decimal number.
long rec_slot(const TevRecord *r, RecSlot slot);
// Writes v as decimal text with its NUL into a field of width bytes, the rest
// of the field zero; a value that does not fit is clamped to the nearest one
// that does.
void put_dec_field(char *p, int width, long v);
// Writes v into a header slot with its NUL; a value that does not fit is
// clamped to the largest the slot holds.
void set_rec_slot(TevRecord *r, RecSlot slot, long v);

void snd_record(SqlCursor *c, char type, int body_len);
int get_record(SqlCursor *c);   // TYPE letter or -1
int get_rec_head(SqlCursor *c); // 56, or -1 at end of input
int get_rec_body(SqlCursor *c); // TYPE letter, or -1 for a refused or short record
int get_msg(SqlCursor *c, void *buf, int n);
int send_buf_buffered(int fd, const void *data, int n);
int flush_snd_msg(int fd, const void *data, int n);
void trace_record(SqlCursor *c, const char *label);

// The omra port of a backend type, in host byte order: its service in the
// services database, else 11020 + type.
int service_port(int type);
