// SQL text through the engine's parser and statements, on the real table
// files of a scratch database. An input holds up to eight statements
// separated by NUL bytes, so that one can change the tables the next reads.
// Every allocation of a statement must be released by its clean-up: the
// leak check of the sanitizer runs after each input.
#include "engine_harness.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

constexpr size_t MAX_STATEMENTS = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    auto statements = splitInput(data, size, std::string_view("\0", 1));
    if (statements.size() > MAX_STATEMENTS)
        return 0;
    if (tooManyFromEntries(std::string_view(reinterpret_cast<const char *>(data), size)))
        return 0;
    engineReset();
    Peer peer;
    for (std::string_view s : statements)
        runStatement(std::string(s).c_str(), peer.near());
    peer.finish();
    engineReset();
    return 0;
}
