// Library state shared by the connection and the result units; not part of
// the public interface.
#pragma once

#include "libvesk.h"

struct veskConnState {
    int currentSocket;
    char serverInfo[80];
    char hostInfo[80];
    int protocolInfo;
    int debugMask;
    bool debugInitDone;
    // Query state: rows being read, and the unclaimed result of the last query.
    int rowWidth;
    veskRow *readList;
    veskRow *pendingRows;
    veskRow *pendingFields;
    int rowCount;
    int fieldCount;
};

extern veskConnState veskState;

void veskDebugInit();
void veskSetSocket(int sock);
void veskCloseSocket(int sock);

// printf-style into veskErrorText, cut to fit.
void veskSetError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// veskErrorText := the error text of the reply in packetBuf, or fallback.
void veskReplyError(const char *fallback);
// The decimal integer at the start of text (0 without digits).
int veskDecimal(const char *text);
int veskReplyCode();

// True (with "VESK server has gone away" set) when the library has closed
// sock itself or sock is negative: such a number may name another file now.
bool veskSocketLost(int sock);
// Closes sock as a lost server and sets the error text; returns -1.
int veskLostServer(int sock);

// Sends "code:arg\n" (or "code:\n" without arg) on sock. 0, or -1 with
// veskErrorText set (a lost connection is closed).
int veskSendRequest(int sock, int code, const char *arg);
// recvPacket through the connection's read buffer: the same results, the
// same texts, but the bytes that have arrived together are read at once.
int veskRecvPacket(int sock);
// Forgets what was read ahead on sock; every close of a socket calls it.
void veskDropReadBuffer(int sock);
// Read calls made on connections so far, for tests that count them.
extern unsigned long veskReadCalls;

// Reads one reply packet into packetBuf: its length (> 0), or -1 after the
// connection has been closed as lost.
int veskReadReply(int sock);
