// reads.cpp: bytes read from a descriptor at an offset, with pread, which
// leaves the descriptor's own position alone.
#include "reads.h"

#include <unistd.h>

#include <cerrno>

namespace ku {

bool read_at(int fd, uint8_t* to, size_t n, off_t at, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, to + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace ku
