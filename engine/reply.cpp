// The engine's replies, one function a kind of packet, the gathering of one
// answer's packets, and the pieces of a result row's text. A row taken
// straight from row data is written with those pieces by the row codec
// (sendSelectedRow); nothing else in veskd formats a reply.
#include "reply.h"

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "coding.h"
#include "debug.h"
#include "engine_env.h"
#include "packet_io.h"
#include "query.h"

namespace {

// The answer being gathered: whole packets for one socket, header first.
// It takes one more packet than the bound, so a packet is never split.
unsigned char gathered[REPLY_GATHER_BOUND + 4 + MAX_PACKET_LEN];
size_t gatheredLen = 0;
int gatheredSock = -1;

// Adds the text in packetBuf to sock's answer as one packet.
int queuePacket(int sock) {
    // Answers are ended before another client is served; one left open
    // still goes out whole and first.
    if (gatheredLen > 0 && gatheredSock != sock)
        flushReply();
    size_t n = strnlen(packetBuf, MAX_PACKET_LEN);
    assert(gatheredLen < REPLY_GATHER_BOUND && n <= MAX_PACKET_LEN);
    encodeInt32(gathered + gatheredLen, static_cast<int32_t>(n));
    memcpy(gathered + gatheredLen + 4, packetBuf, n);
    gatheredLen += 4 + n;
    gatheredSock = sock;
    if (gatheredLen >= REPLY_GATHER_BOUND && flushReply() < 0)
        return -1;
    return static_cast<int>(n);
}

} // namespace

int flushReply() {
    if (gatheredLen == 0)
        return 0;
    size_t n = gatheredLen;
    gatheredLen = 0;
    return sendBytes(gatheredSock, gathered, n);
}

int sendGreeting(int sock) {
    packetFormat("0:%d:%s\n", PROTOCOL_VERSION, SERVER_VERSION);
    return queuePacket(sock);
}

int sendOk(int sock) {
    packetFormat("%d:\n", REPLY_OK);
    return queuePacket(sock);
}

int sendEnd(int sock) {
    packetFormat("%d:\n", REPLY_END);
    return queuePacket(sock);
}

int sendError(int sock, const char *message) {
    packetFormat("%d:%s\n", REPLY_ERROR, message ? message : errorBuffer);
    return queuePacket(sock);
}

int sendEchoError(int sock, const char *before, const char *echo, const char *after) {
    size_t fixed = strlen("-1:") + strlen(before) + strlen(after) + strlen("\n");
    size_t room = fixed < MAX_PACKET_LEN ? MAX_PACKET_LEN - fixed : 0;
    std::string message(before);
    message.append(echo, strnlen(echo, room));
    message.append(after);
    return sendError(sock, message.c_str());
}

int sendResultHeader(int sock, int count) {
    packetFormat("%d:%d:\n", REPLY_OK, count);
    return queuePacket(sock);
}

int sendRow(int sock, FieldDef *fields) {
    packetBuf[0] = '\0';
    if (formatPacket(packetBuf, MAX_PACKET_LEN + 1, fields) < 0)
        return -1;
    return queuePacket(sock) < 0 ? -2 : 0;
}

int sendFieldPacket(int sock, const char *table, const FieldDef *field) {
    int nameLen = static_cast<int>(strnlen(field->name, NAME_LEN));
    char length[16];
    int lengthLen = snprintf(length, sizeof length, "%d", field->length);
    packetFormat("%d:%s%d:%.*s1:%d%d:%s1:%s1:%s", static_cast<int>(strlen(table)), table, nameLen,
                 nameLen, field->name, field->type, lengthLen, length,
                 (field->flags & FIELD_NOT_NULL) ? "Y" : "N",
                 (field->flags & FIELD_PRIMARY_KEY) ? "Y" : "N");
    return queuePacket(sock) < 0 ? -1 : 0;
}

int sendListItem(int sock, const char *name) {
    packetFormat("%d:%s\n", static_cast<int>(strlen(name)), name);
    return queuePacket(sock);
}

void formatError(const char *message) {
    packetFormat("%d:%s\n", REPLY_ERROR, message);
}

int sendBuffered(int sock) {
    return queuePacket(sock);
}

namespace {

int rowTooLong() {
    setErrorText("Row too long for a packet");
    return -1;
}

} // namespace

int appendFieldText(char *buf, size_t &len, size_t size, const FieldText &t) {
    char head[24];
    char *headEnd = std::to_chars(head, head + sizeof head, t.n).ptr;
    *headEnd++ = ':';
    size_t h = static_cast<size_t>(headEnd - head);
    if (len + h + t.n + 2 > size)
        return rowTooLong();
    memcpy(buf + len, head, h);
    memcpy(buf + len + h, t.text, t.n);
    len += h + t.n;
    return 0;
}

int endRow(char *buf, size_t len, size_t size) {
    if (len + 2 > size)
        return rowTooLong();
    buf[len++] = '\n';
    buf[len] = '\0';
    return 0;
}

int formatPacket(char *buf, size_t size, FieldDef *fields) {
    VESK_TRACE("formatPacket()");
    size_t len = strnlen(buf, size);
    for (FieldDef *f = fields; f; f = f->next) {
        const Value *v = f->value;
        FieldText t;
        if (v && !v->nullFlag) {
            if (v->type == VALUE_INT)
                t.setInt(v->val.intVal);
            else if (v->type == VALUE_REAL)
                t.setReal(v->val.realVal);
            else if (v->type == VALUE_CHAR && v->val.charVal)
                t.setChars(v->val.charVal, f->length);
        }
        if (appendFieldText(buf, len, size, t) < 0)
            return -1;
    }
    return endRow(buf, len, size);
}
