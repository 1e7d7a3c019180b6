// Taking a client's login apart, for both protocols: the words of a login
// line, its user/password form, and the host the client calls from.
#pragma once

constexpr int LOGIN_TEXT_SIZE = 80; // user, application, currency symbol: 79 characters

// Copies the next white-space separated word of p into out (cut to cap - 1
// characters) and moves p behind it; false when no word is left.
bool take_word(const char *&p, char *out, int cap);
// Splits "user/password" at its first '/': a Unix user name holds no '/', a
// password may. Without '/' the password is empty. Both outputs hold cap bytes.
void split_login(const char *text, char *user, char *password, int cap);
// The peer's host name, or its dotted address when it has none, into out
// (LOGIN_TEXT_SIZE bytes).
void get_remhost(int sock, char *out);
