// member_data.cpp: a member's data found past its extension headers by reads
// at offsets, which leave the archive stream where it stands.
#include "member_data.h"

#include <unistd.h>

#include <cstring>

#include "console.h"
#include "decoder.h"
#include "ku.h"
#include "reads.h"

namespace ku {

bool method_known(const uint8_t* hdr) {
    const uint8_t m = hdr[METHOD_KIND_AT];
    return (m == '0' || m == '4' || m == '5') && memcmp(hdr + METHOD_AT, "-lh", 3) == 0 &&
           hdr[METHOD_AT + METHOD_LEN - 1] == '-';
}

PieceReader::PieceReader(Decoder& decoder, int fd, off_t data, uint32_t data_size, bool stored)
    : decoder_(decoder), fd_(fd), at_(data), left_(data_size), stored_(stored) {
    if (!stored) decoder.decode_start(fd, data, data_size);
}

bool PieceReader::next(uint8_t* to, uint16_t n) {
    if (!stored_) {
        decoder_.decode(n, to);
        return !decoder_.depended;
    }
    size_t got = 0;
    if (n > left_ || !read_at(fd_, to, n, at_, got) || got != n) error("Can't read");
    left_ -= n;
    at_ += n;
    return true;
}

bool PieceReader::depended() const { return !stored_ && decoder_.depended; }

void pass_over_data(off_t end) {
    constexpr off_t READ_THROUGH = 2048;
    const off_t here = ftello(arcfile);
    if (here >= 0 && end >= here && end - here <= READ_THROUGH) {
        uint8_t skipped[READ_THROUGH];
        const size_t n = static_cast<size_t>(end - here);
        if (fread(skipped, 1, n, arcfile) == n) return;
    }
    if (fseeko(arcfile, end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
}

bool pass_extensions(int fd, off_t& at, uint16_t first, uint32_t& size_left, bool show) {
    // Each block's last two bytes give the next one's size.
    for (uint16_t size = first; size != 0;) {
        if (show) cprintf("There's an extended header of size %u.\r\n", static_cast<unsigned>(size));
        uint8_t next[2];
        size_t got = 0;
        const bool sound = size >= 2 && size <= size_left && read_at(fd, next, 2, at + size - 2, got) && got == 2;
        if (!sound) {
            if (show) error("Can't read");
            return false;
        }
        size_left -= size;
        at += size;
        size = static_cast<uint16_t>(next[0] | (next[1] << 8));
    }
    return true;
}

}  // namespace ku
