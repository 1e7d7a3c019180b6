// Unix user and group of a client, switching the process to them, and
// turning the gateway into a background process.
#pragma once

#include <sys/types.h>

constexpr uid_t NO_UID = static_cast<uid_t>(-1);
constexpr gid_t NO_GID = static_cast<gid_t>(-1);

// The user id / primary group id of name, or NO_UID / NO_GID.
uid_t user_uid(const char *name);
gid_t user_gid(const char *name);

// Becomes user uid with primary group gid and the user's supplementary
// groups, starting from base_uid (0: a root process stays root for the
// switch). Returns the real user id now in force, or NO_UID when the process
// did not end up exactly as uid and gid. After a failure the process may hold
// a partial identity, root's included: the caller runs nothing more for the
// client, it only sends its refusal and ends.
uid_t setuserid(uid_t uid, gid_t gid, uid_t base_uid = 0);

// Home directory / login name of the real user, with the environment as fall-back.
const char *own_home_dir();
const char *own_user_name();

// Forks into the background (the parent exits 0) and leaves the terminal.
// 0 when standard input, output and error now go to the console, -1 when
// they were left as they were. A failed fork is fatal.
int detach_daemon();
