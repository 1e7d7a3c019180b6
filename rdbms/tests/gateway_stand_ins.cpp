// Stand-ins for the per-client units that a test build leaves out (the
// corvane loop test has no omra loop, the omra fake gateway no corvane loop).
// Weak, so whichever real unit a build links wins.
#include "cmdloop.h"
#include "dispatch.h"
#include "omra.h"
#include "replies.h"

__attribute__((weak)) int send_login_reply(const char *, const char *) {
    return -1;
}
__attribute__((weak)) void command_loop() {}
__attribute__((weak)) void dispatch_command(char *) {}
__attribute__((weak)) void omra_loop(int) {}
__attribute__((weak)) void load_descr_names() {}
__attribute__((weak)) void send_security_error(const char *) {}
