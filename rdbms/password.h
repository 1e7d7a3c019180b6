// The password check of both client protocols against the Unix accounts.
#pragma once

// 1 when password is right for the account user_name, else 0. An unknown
// account, an empty password, and an account whose stored hash is empty or
// locked ('!' or '*') are refused. Reading the shadow file needs root, so the
// check runs before the process gives up root.
int check_password(const char *user_name, const char *password);
