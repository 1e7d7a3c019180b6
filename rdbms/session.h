// One corvane client's session: the conventions its login set, the statement
// being assembled and the batch being spooled, the settings its replies run
// under, and what the dispatcher keeps from one statement to the next. The
// per-client process holds one and hands it down to every step of the
// command loop, the dispatcher and the replies.
#pragma once

#include "login.h"
#include "symbol.h"

#include <cstdio>
#include <string>
#include <vector>

struct SqlCursor;

constexpr int SQL_CMD_SIZE = 10000; // statement buffer: at most 9998 characters
constexpr int LAST_TABLE_SIZE = 80;

// The batch spool: a file in /tmp, made exclusively and unlinked at once, so
// that no exit path (a disconnect mid-batch, a signal) leaves it behind. Each
// statement is one record "S<length>\n<text>\n", or "L..." for a statement
// that lost text and is answered with an error instead of being run; the
// length keeps statements with newlines whole. Statements that cannot be
// spooled (no file, or a write failed) are kept in memory, so that the error
// reply that takes each one's place can quote it.
struct BatchSpool {
    FILE *file = nullptr;
    bool open = false;
    int written = 0; // records safely in the file
    struct Unspooled {
        std::string text;
        bool text_lost;
    };
    std::vector<Unspooled> unspooled; // in order, behind the written ones
};

struct CorvaneSession {
    // The client's conventions from its login; xset also sets number_style.
    int number_style = 0; // non-zero: a decimal comma in result values
    int date_style = 0;   // kept, not used
    int curr_pos = 0;     // currency symbol of money columns: 0 after the number, else before
    char curr_sym[LOGIN_TEXT_SIZE] = "";

    // The statement being assembled; also the text that the dispatcher
    // rewrites in place.
    char sql_cmd[SQL_CMD_SIZE] = "";
    // Statements spooled and not yet run; a reply is the last of its batch
    // when this is 0 or below.
    int pending_batch = 0;
    // Set when a statement has decided that the connection ends: the command
    // loop then returns before it reads anything more.
    bool ended = false;
    BatchSpool spool;

    // What the replies run under; xset changes them for good.
    int record_mode = 0;                   // 0 element mode, -1 record mode
    char field_separator = '|';            // of record-mode lines
    char last_table[LAST_TABLE_SIZE] = ""; // sent once with the next result or describe reply

    // The dispatcher's cursors, made by its first statement: cursor1 runs
    // every statement, cursor2 the row locks of delrow and updrow.
    SqlCursor *cursor1 = nullptr;
    SqlCursor *cursor2 = nullptr;
    // The data of the last send_blob (tracked allocator), kept for store_blob.
    unsigned char *blob_buffer = nullptr;
    int blob_size = 0;
    int blob_limit = 0; // of fetch_blob, by backend type

    CorvaneSession() = default;
    CorvaneSession(const CorvaneSession &) = delete;
    CorvaneSession &operator=(const CorvaneSession &) = delete;
    ~CorvaneSession() {
        if (spool.file != nullptr)
            fclose(spool.file);
        efree(blob_buffer);
    }
};
