// Weak stand-ins: until the login reply, the command loops and the replies
// exist, a per-client process ends right after the listener has read its
// login (omra clients still get their "l" record).
#include "pending.h"

__attribute__((weak)) int send_login_reply(const char *, const char *) {
    return -1;
}
__attribute__((weak)) void command_loop() {}
__attribute__((weak)) void dispatch_command(char *) {}
__attribute__((weak)) void omra_loop(int) {}
__attribute__((weak)) void load_descr_names() {}
__attribute__((weak)) void send_security_error(const char *) {}
