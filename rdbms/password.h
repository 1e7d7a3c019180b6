// The password check of both client protocols against the Unix accounts, and
// what follows a refused login.
#pragma once

#include <cstdint>

// 1 when password is right for the account user_name, else 0. An unknown
// account, an empty password, an account whose stored hash is empty or
// locked ('!' or '*') and an account whose expiry date has passed are
// refused. Reading the shadow file needs root, so the check runs before the
// process gives up root.
int check_password(const char *user_name, const char *password);

// How long a refused login waits for its answer, counted from the moment its
// check began: guesses come no faster than one a second per connection, and
// no refusal answers sooner than another.
constexpr int REFUSAL_DELAY_MS = 1000;

// Writes one line for a refused login of user_name to the system's
// authentication log (the user, the client's host and port of sock; never a
// password), then waits until REFUSAL_DELAY_MS after since (monotonic
// milliseconds, as deadline_after counts them).
void refuse_login(const char *user_name, const char *host, int sock, int64_t since);
