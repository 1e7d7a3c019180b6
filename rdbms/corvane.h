// Corvane mode: reading the login message and the request elements, and the
// prefix rule by which both and the dispatcher match their words.
#pragma once

#include "login.h"

constexpr int CMD_ELEM_SIZE = 2000; // an element keeps at most 1999 bytes

// The rule of every command word: 0 when one text is a prefix of the other,
// ASCII letters folded; 1 when they differ or either is empty.
int prefix_compare(const char *a, const char *b);

void replace_go_marks(char *text, const char *mark);
// Reads one request element into out (CMD_ELEM_SIZE bytes): 1 text, 0 skip,
// -1 connection failed or element unusable. *cut, when given, tells whether
// the element lost text for being longer than an element keeps.
int read_command_element(int fd, char *out, int go_rule, bool *cut = nullptr);
// Reads the login message of a fresh connection, with the client's number
// and currency conventions; 0, or -1 when it cannot be read.
int get_user_app_name(int fd, char *remhost, char *user, char *app, int *number_style,
                      int *date_style, int *curr_pos, char *curr_sym);
