// SQL text through the engine's parser and statements, on the real table
// files of a scratch database. An input holds up to eight statements
// separated by NUL bytes, so that one can change the tables the next reads.
// Every allocation of a statement must be released by its clean-up: the
// leak check of the sanitizer runs after each input.
#include "engine_harness.h"
#include "fuzz_support.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace {

constexpr size_t MAX_STATEMENTS = 8;
// A join is a nested scan: a handful of entries in FROM over a few rows is
// all the fuzzer needs, and more only makes it slow.
constexpr int MAX_FROM_ENTRIES = 3;

// The largest number of entries any FROM of the text could list: the commas
// behind a "from" up to the next WHERE or ORDER (or the end), plus one.
int fromEntries(std::string text) {
    for (char &ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    int most = 0;
    for (size_t at = text.find("from"); at != std::string::npos; at = text.find("from", at + 4)) {
        size_t end = std::min(text.find("where", at), text.find("order", at));
        int entries = 1;
        for (size_t i = at; i < end && i < text.size(); ++i) entries += text[i] == ',';
        most = std::max(most, entries);
    }
    return most;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    auto statements = splitInput(data, size, std::string_view("\0", 1));
    if (statements.size() > MAX_STATEMENTS) return 0;
    for (std::string_view s : statements)
        if (fromEntries(std::string(s)) > MAX_FROM_ENTRIES) return 0;
    engineReset();
    Peer peer;
    for (std::string_view s : statements) runStatement(std::string(s).c_str(), peer.near());
    peer.finish();
    engineReset();
    return 0;
}
