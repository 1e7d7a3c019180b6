// What the server loop shares with the units it calls.
#pragma once

#include "client.h"

#include <sys/select.h>

extern int clientCount;

// Start-up: the home, the debug words, the listeners, the resolver, the
// table cache, the PID file, the signals and the access file.
void startServer(int argc, char **argv);
// The loop; it ends only with the process.
[[noreturn]] void serveForever();

// One cycle of the loop in its steps, each given the cycle's clock
// (monotonic seconds), so a driver other than serveForever can run them.
// The descriptors to wait on (readable, writable, up to *highest) and the
// first time a wait must end (negative: none).
double watchClients(fd_set *readable, fd_set *writable, int *highest, double now);
// Takes what the ready descriptors hold, then accepts one connection (a
// listener is ready) or serves one command of every ready client, then
// sweeps.
void runCycle(const fd_set &readable, const fd_set &writable, double now);
// Judges the deadlines that have passed by now, each only after taking what
// has arrived for it: a lookup without an answer leaves the peer without a
// name, a handshake or a request not whole in time is a failed read, a
// parked answer whose reader took nothing for PARK_IDLE_SECONDS is dropped.
void sweepClients(double now);
// Takes what has arrived of fd's next request and runs it once it is whole.
void serveClient(int fd, double now);
// Registers fd as a client past its handshake.
void admitClient(int fd);
// Listeners of the driver's own in place of startListening's.
void useListeners(int ipSock, int unixSock);

// The protocol's decimal reader: leading blanks, optional sign, digits; 0
// without digits. Saturates instead of overflowing on absurd codes.
int parseDecimal(const char *p);

// Remembers the client being served, so that a failed write drops that one
// connection once its command is done.
void setPipeClient(int sock, fd_set *set);
