// Source text through a scanner program: its driver and its rule file, the
// program linked once per scanner. The input is one source file, scanned as
// the program scans a file named on its command line.
#include "driver.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int scanner_main(int argc, char **argv);
void yyrestart(FILE *input);

namespace {

// The driver keeps the number of the last source's descriptor after it
// closed it, and closes that number again when it opens the next source: in
// one program run that is its own descriptor, but in the next run in this
// process it may be the new source. So the old number is held by a stand-in
// that the driver may close, and the source gets another number. The driver
// opens the symbol file first and the source second, each on the lowest free
// number, which is what the probe finds.
int heldSource = -1;

int nextSourceNumber() {
    if (heldSource >= 0) {
        int standIn = open("/dev/null", O_RDONLY);
        if (standIn != heldSource) {
            dup2(standIn, heldSource);
            close(standIn);
        }
    }
    int symbols = open("/dev/null", O_RDONLY);
    int source = open("/dev/null", O_RDONLY);
    close(symbols);
    close(source);
    return source;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string source = scratchDir() + "/source";
    static const std::string symbols = scratchDir() + "/symbols";
    static const std::string out = scratchDir() + "/out";
    static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr; // a line per source
    (void)quiet;
    mkdir(out.c_str(), 0700);
    writeFile(source, std::string_view(reinterpret_cast<const char *>(data), size));
    // The matcher, getopt and the class of the last source would otherwise
    // carry over from the input before.
    yyrestart(nullptr);
    optind = 0;
    current_class.clear();
    std::string args[] = {"scanner", "-n", out, "-s", symbols, source};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};
    heldSource = nextSourceNumber();
    scanner_main(6, argv);
    removeTree(out);
    removeTree(symbols);
    return 0;
}
