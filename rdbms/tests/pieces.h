// Sending a message in pieces so that the split is certain: the next piece
// goes out only once the reader has taken everything before it.
#pragma once

#include "daemon.h"

#include <sys/ioctl.h>

namespace piecetest {

// True once nothing waits unread on fd, the reading end of the connection.
inline bool reader_took_all(int fd) {
    return vesktest::eventually([fd] {
        int pending = -1;
        return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    });
}

} // namespace piecetest
