// Taking a client's login apart, for both protocols: the words of a login
// line, its user/password form, the host the client calls from, and how far
// the login has come.
#pragma once

constexpr int LOGIN_TEXT_SIZE = 80; // user, application, currency symbol: 79 characters

// Copies the next white-space separated word of p into out (cut to cap - 1
// characters) and moves p behind it; false when no word is left.
bool take_word(const char *&p, char *out, int cap);
// Splits "user/password" at its first '/': a Unix user name holds no '/', a
// password may. Without '/' the password is empty. Both outputs hold cap bytes.
void split_login(const char *text, char *user, char *password, int cap);
// The host of the client being served: the listener's per-client process
// fills it as it reads the login.
extern char remhost[LOGIN_TEXT_SIZE];

// In a per-client process, the write end of the pipe through which the
// listener counts it among the clients that wait for their login; -1 when
// there is none.
extern int login_pending_fd;
// The client's login is here and being checked: the listener ends a process
// that has none sooner than this one when it must make room.
void login_in_hand();
// The client has logged in: the listener no longer counts this process, and
// reads no longer end at the login deadline.
void login_done();

// The peer's host name, or its dotted address when it has none, into out
// (LOGIN_TEXT_SIZE bytes).
void get_remhost(int sock, char *out);
