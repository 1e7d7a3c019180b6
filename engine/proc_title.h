// The process title: with the debug word proctitle, veskd shows its state in
// the process list as "Vesk : " and the state, in at most TITLE_LEN
// characters of the argument area.
#pragma once

constexpr int TITLE_LEN = 50;

// With proctitle among the debug words, runs the program again with a blank
// first argument of TITLE_LEN characters to write the title into; returns
// only when it has not got to (the word is not given, or this is that run).
void makeTitleRoom(int argc, char **argv);
void initProcTitle(char **argv);
void setProcTitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
