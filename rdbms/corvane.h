// Corvane mode: reading the login message and the request elements.
#pragma once

#include "login.h"

constexpr int CMD_ELEM_SIZE = 2000; // an element keeps at most 1999 bytes

// Login conventions of the client, read by the listener and inherited by the
// per-client process.
extern int number_style;
extern int date_style;
extern int curr_pos;
extern char curr_sym[LOGIN_TEXT_SIZE];

void replace_go_marks(char *text, const char *mark);
// Reads one request element into out (CMD_ELEM_SIZE bytes): 1 text, 0 skip,
// -1 connection failed or element unusable.
int read_command_element(int fd, char *out, int go_rule);
// Set by read_command_element when the element was longer than it keeps.
extern int cmd_element_cut;
// Reads the login message of a fresh connection; 0, or -1 when it cannot be read.
int get_user_app_name(int fd, char *remhost, char *user, char *app, int *number_style,
                      int *date_style, int *curr_pos, char *curr_sym);
