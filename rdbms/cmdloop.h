// Per-client side of corvane mode: the login reply and the command loop that
// assembles statements, spools batches and runs them through the dispatcher.
#pragma once

#include "session.h"

constexpr int SQL_CMD_LIMIT = 9997; // element + statement length allowed when joining

// Checks the login, switches to the user and queues the login reply: 0 when
// the command loop may start, -1 when the login was refused.
int send_login_reply(const char *user, const char *password);
// Serves the session's requests until its input ends, or one of its
// statements has ended it.
void command_loop(CorvaneSession &s);
void send_ack(int fd);
