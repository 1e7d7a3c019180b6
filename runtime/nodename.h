// Install directory, client kind and the host's node name.
#pragma once

#include <cstdint>

constexpr int INSTALLDIR_SIZE = 100;

extern char installdir[INSTALLDIR_SIZE]; // where the string and mapping files lie
extern int16_t OwnAID;                   // client kind; selects the umlaut table
extern char client_path[INSTALLDIR_SIZE];

// Sets installdir from OwnAID (and client_path for PC clients).
void init_installdir();
// Takes installdir from an absolute program path; a relative one changes nothing.
// Returns 0, or -1 when the directory does not fit and installdir is left alone.
int set_installdir(const char *program_path);
// Copies dir into installdir; -1 when it does not fit (installdir unchanged).
int copy_installdir(const char *dir);
// The host's node name in a static buffer; empty when uname fails.
const char *get_nodename();
