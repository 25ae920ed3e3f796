// writes.cpp: all of a block of bytes written to a descriptor.
#include "writes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ku {

bool write_all(int fd, const char* p, size_t n) { return write_most(fd, p, n) == n; }

size_t write_most(int fd, const void* p, size_t n) {
    const char* const from = static_cast<const char*>(p);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, from + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            // An error or hang-up ends the poll too, and the write tried again then reports it; a
            // poll that fails, other than by interruption, falls through to the break below.
            if (poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    return done;
}

size_t decimal_digits(uint64_t n, char* out) {
    // The largest uint64_t, 18446744073709551615, has 20 digits.
    char reversed[20];
    size_t k = 0;
    // Runs once even for 0, giving one digit; 120 is stored as 0, 2, 1 and turned round below,
    // with no terminating null.
    do {
        reversed[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (size_t i = 0; i < k; i++) out[i] = reversed[k - 1 - i];
    return k;
}

}  // namespace ku
