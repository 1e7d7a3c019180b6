// Per-client side of corvane mode: the login reply and the command loop that
// assembles statements, spools batches and runs them through the dispatcher.
#pragma once

constexpr int SQL_CMD_SIZE = 10000; // statement buffer: at most 9998 characters
constexpr int SQL_CMD_LIMIT = 9997; // element + statement length allowed when joining

extern char sql_cmd[SQL_CMD_SIZE];
// Statements spooled and not yet run; a reply is the last of its batch when
// this is 0 or below.
extern int pending_batch;

// Set when a statement has decided that the connection ends: the command
// loop then returns before it reads anything more.
extern int session_over;

// Checks the login, switches to the user and queues the login reply: 0 when
// the command loop may start, -1 when the login was refused.
int send_login_reply(const char *user, const char *password);
void command_loop();
void send_ack(int fd);
