// What the gateway never writes to a debug log or the console.
#pragma once

// True for a command text that begins, after blanks, tabs and line ends, with
// "connect" in any case: such a text may name a host and a database login.
bool is_connect_text(const char *text, int n = -1);
