// Helpers the fuzz targets share: the far end of a socket pair, a scratch
// directory that lives as long as the process, and small file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PeerFeed;

// One end of a socket pair for the unit under test; on the other end the
// feeding thread writes the given bytes, then reads and drops everything
// until the unit closes its end (or finish closes it). Replies never fill
// the socket, so the unit never blocks on a write. One thread feeds every
// Peer of the process, at once where several are open: a thread per input
// would leave the sanitizer's record of it behind, and a long run would grow
// by that much for every input.
class Peer {
  public:
    explicit Peer(std::string_view input = {});
    // The far end is the first connection accepted on listener, which the
    // feeding thread accepts; there is no near end.
    Peer(int listener, std::string_view input);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int near() const { return nearFd; }
    // Gives up the near end: the unit closed it itself.
    void released() { nearFd = -1; }
    // Closes the near end (unless released) and waits until the far end is
    // done.
    void finish();

  private:
    int nearFd = -1;
    PeerFeed *feed = nullptr;
};

// A directory under TMPDIR (or /tmp), removed with all it holds when the
// process ends normally.
const std::string &scratchDir();
void removeTree(const std::string &path);
void copyTree(const std::string &from, const std::string &to);
bool writeFile(const std::string &path, std::string_view bytes);

// The parts of an input between occurrences of sep (all of them, so n
// separators give n + 1 parts).
std::vector<std::string_view> splitInput(const uint8_t *data, size_t size, std::string_view sep);

// Once per process: SIGPIPE ignored, so a write to a closed peer is an error
// return and not the end of the run.
void ignoreSigpipe();
