// The engine's replies: every packet veskd answers a client with is built
// here, beside the framing, for the socket it is given.
//
// The packets of one answer are gathered and written together: when the
// gathered bytes reach REPLY_GATHER_BOUND, and when the answer ends
// (flushReply), so a small answer is one write and a large one streams in
// large ones. Each function returns -1 when a write of the answer failed
// (the client is then dropped after its command), else the text length,
// unless its own comment gives another rule (sendRow, sendFieldPacket).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct FieldDef;

constexpr size_t REPLY_GATHER_BOUND = 65536;

// Ends the answer being gathered: writes what is left of it. Whoever ends a
// command, a greeting or a connection calls it before anything else happens
// to the client. -1 when the write failed.
int flushReply();

// "0:<protocol>:<version>\n": the greeting of a new connection.
int sendGreeting(int sock);
// "1:\n": the command succeeded and has no result.
int sendOk(int sock);
// "-100:\n": the end of a list, of a result's rows, of its field packets, or
// the plain success of a catalog command.
int sendEnd(int sock);
// "-1:<message>\n"; errorBuffer when message is null.
int sendError(int sock, const char *message);
// The error reply before + echo + after, the echoed client text cut so that
// the reply always fits one packet.
int sendEchoError(int sock, const char *before, const char *echo, const char *after);
// "1:<count>:\n": a result of count fields follows.
int sendResultHeader(int sock, int count);
// Appends the counted texts of one row and a newline to buf (size bytes in
// all); -1 with errorBuffer set when the row does not fit.
int formatPacket(char *buf, size_t size, FieldDef *fields);
// One result row: the counted texts of the fields' values (formatPacket).
// -1 with errorBuffer set when the row does not fit a packet; -2 when the
// write failed.
int sendRow(int sock, FieldDef *fields);
// The text of one field's value in a row packet: a number is written into
// number, a text is used where it lies.
struct FieldText {
    const char *text = "";
    size_t n = 0;
    char number[400]; // "%f" of the largest double needs over 300

    void setInt(int32_t value) {
        n = static_cast<size_t>(std::to_chars(number, number + sizeof number, value).ptr - number);
        text = number;
    }
    void setReal(double value) {
        n = static_cast<size_t>(snprintf(number, sizeof number, "%f", value));
        text = number;
    }
    void setChars(const char *chars, int length) {
        text = chars;
        n = length > 0 ? strnlen(chars, static_cast<size_t>(length)) : strlen(chars);
    }
};
// Appends "<n>:<text>" of one field at buf + len, leaving room for the row's
// newline and NUL; -1 with errorBuffer set when it does not fit in size bytes.
int appendFieldText(char *buf, size_t &len, size_t size, const FieldText &t);
// Ends the row text of len bytes with its newline; -1 with errorBuffer set
// when that does not fit.
int endRow(char *buf, size_t len, size_t size);
// The field packet of one field, naming the given table. 0, or -1 when the
// write failed.
int sendFieldPacket(int sock, const char *table, const FieldDef *field);
// "<n>:<name>\n": one item of a database or table list.
int sendListItem(int sock, const char *name);
// "-1:<message>\n" left in packetBuf, not sent: the error of a unit whose
// caller decides what the client gets (the access file's loader).
void formatError(const char *message);
// The text already in packetBuf, as one packet of the answer (a reply
// another unit has left there, such as the access file's error).
int sendBuffered(int sock);
