// The engine in one fuzzing process: a scratch home with a database of real
// table files, reset before every input, and the server's serve step.
#pragma once

#include <string>
#include <string_view>

constexpr const char *FUZZ_DB = "fuzzdb";

// Once per process: the scratch home, the packet buffer, the table cache and
// the database FUZZ_DB made by the statements of a worked example.
void engineStart();
// Back to the state engineStart left: an empty cache and the example
// database as it was (every other database and the access file removed).
void engineReset();
const std::string &engineHome();
// The directory of FUZZ_DB inside the home.
std::string engineDbDir();

// One statement on FUZZ_DB with read and write access; replies go to sock.
void runStatement(const char *sql, int sock);

// A join is a nested scan: a handful of entries in FROM over a few rows is
// all the fuzzer needs, and more only make an input slow. True when some
// FROM of the text could list more than three: the commas behind a "from"
// (in any case) up to the next "where" or "order" or the end, plus one.
bool tooManyFromEntries(std::string_view text);

// What the serve step's client looks like to the server.
enum class ClientKind { Local, LocalRoot, Remote };

// Registers fd as a connected client that has passed the handshake, then
// runs the server's serve step on it until the server closes it (every
// packet is served; the end of the stream closes the client).
void serveConnection(int fd, ClientKind kind);
// Frees what the client table holds for fd and empties its entry.
void releaseClient(int fd);
// The request code the serve step reads from one packet's text.
int requestCode(const char *text);
