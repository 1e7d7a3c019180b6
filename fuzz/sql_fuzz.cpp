// SQL text through the engine's parser and statements, on the real table
// files of a scratch database. The first byte of an input is the client's:
// its low two bits are the access bits of the selected database, the rest
// chooses a debug word (most often none). Behind it come up to eight
// statements separated by NUL bytes, so that one can change the tables the
// next reads. Every allocation of a statement must be released by its
// clean-up: the leak check of the sanitizer runs after each input.
#include "acl.h"
#include "debug.h"
#include "engine_harness.h"
#include "fuzz_support.h"
#include "vesk_proc.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_STATEMENTS = 8;

const uint32_t debugWords[] = {0,
                               0,
                               0,
                               0,
                               DEBUG_CACHE,
                               DEBUG_QUERY,
                               DEBUG_KEY,
                               DEBUG_ERROR,
                               DEBUG_GENERAL,
                               DEBUG_TRACE,
                               DEBUG_MALLOC,
                               DEBUG_MMAP,
                               DEBUG_ACCESS};

// The levels VANDREL_DEBUG set for the whole run. Without it the debug lines
// of the chosen words go to /dev/null; with it they show, as they should
// for a reproducer.
uint32_t runLevels() {
    static const uint32_t levels = [] {
        if (!getenv("VANDREL_DEBUG")) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                close(null);
            }
        }
        return debugLevels;
    }();
    return levels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    if (size == 0)
        return 0;
    const uint32_t levels = runLevels();
    auto statements = splitInput(data + 1, size - 1, std::string_view("\0", 1));
    if (statements.size() > MAX_STATEMENTS)
        return 0;
    for (std::string_view s : statements)
        if (tooManyFromEntries(s))
            return 0;
    engineReset();
    const int access = data[0] & (ACCESS_READ | ACCESS_WRITE);
    // Set for the whole input, clean-up included: a block the tracking
    // allocator records must be released while it still records.
    debugLevels = levels | debugWords[(data[0] >> 2) % std::size(debugWords)];
    Peer peer;
    for (std::string_view s : statements) {
        setCurrentDB(FUZZ_DB);
        setAccess(access);
        veskParseQuery(std::string(s).c_str(), peer.near());
    }
    peer.finish();
    engineReset();
    debugLevels = levels;
    return 0;
}
