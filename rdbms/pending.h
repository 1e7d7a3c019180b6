// Functions of the per-client side whose units are not built yet; pending.cpp
// holds weak stand-ins, which each unit's own definition replaces. Move a
// declaration to its unit's header when the unit arrives.
#pragma once

int send_login_reply(const char *user, const char *password);
void command_loop();
void dispatch_command(char *text);
void omra_loop(int sock);
void load_descr_names();
void send_security_error(const char *text);
