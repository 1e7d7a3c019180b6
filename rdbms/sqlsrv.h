// The gateway program: options, listening ports, the listener loop and the
// per-client processes.
#pragma once

#include "login.h"
#include "settings.h"

struct SqlCursor;

constexpr const char *SQLSRV_REVISION =
    "@(#)KEL $Revision: 2.7 $ $Date: 1995-07-12 11:28:48+01 $ $State: Rel $";
// A client must have logged in within this time of its accept (omra: a "U"
// must have succeeded), or its connection ends.
constexpr int LOGIN_TIMEOUT_MS = 10000;
// Clients that may wait for their login at once: silent peers must not fill
// the process table. With all places taken, the longest waiting one ends.
constexpr int MAX_LOGIN_WAITING = 64;

extern int keepalive;
extern int cv_sockfd;
extern int om_sockfd;
extern int corvane_mode;
extern int omra_mode;

// The login of the connection being served, set by the listener before it
// forks; the password is cleared once it has been checked.
extern char user_name[LOGIN_TEXT_SIZE];
extern char user_password[LOGIN_TEXT_SIZE];
extern char app_name[LOGIN_TEXT_SIZE];

// The listener's record cursor for the omra opening and the "l" record,
// allocated first thing at start.
extern SqlCursor *listener_cursor;
// 1 while the gateway waits at start for a debugger, which alone clears it.
extern volatile int dbx_wait_srv;
void wait_for_debugger(volatile int *flag);

void parse_options(int argc, char **argv, int *port_base);
int get_cv_portnum(int base);
int OpenSocket(int port);
int get_om_user_app_name(int sock, char *remhost, char *user, char *app, SqlCursor *c);
[[noreturn]] void fatal_errno(const char *what);
// Accepts clients on both listening sockets and forks a per-client process
// for each; never returns.
[[noreturn]] void listener_loop();
