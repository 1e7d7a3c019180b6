// What the gateway never writes to a debug log or the console.
#pragma once

// True for a command text that begins, after blanks, tabs and line ends, with
// "connect" in any case, or that runs such a text (fetch_blob and a connect
// text): such a text may name a host and a database login.
bool is_connect_text(const char *text, int n = -1);

// Keeps trace lines and byte dumps out of the log while it lives, when quiet
// is set: for the reply to a connect text, which names its database and host.
struct QuietTrace {
    int saved;
    explicit QuietTrace(bool quiet);
    ~QuietTrace();
    QuietTrace(const QuietTrace &) = delete;
    QuietTrace &operator=(const QuietTrace &) = delete;
};
