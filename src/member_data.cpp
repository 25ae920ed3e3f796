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

PieceReader::PieceReader(Decoder& decoder, int fd, off_t data, uint32_t data_size, bool stored, const uint8_t* held)
    : decoder_(decoder), fd_(fd), at_(data), held_(held), left_(data_size), stored_(stored) {
    if (stored) return;
    // The decoder reads a stream; one over the bytes held costs no call to
    // the system.
    if (held != nullptr && data_size != 0) stream_ = fmemopen(const_cast<uint8_t*>(held), data_size, "rb");
    if (stream_ != nullptr)
        decoder.decode_start(stream_, data_size);
    else
        decoder.decode_start(fd, data, data_size);
}

PieceReader::~PieceReader() {
    if (stream_ != nullptr) fclose(stream_);
}

bool PieceReader::next(uint8_t* to, uint32_t left, uint32_t room, uint32_t& n) {
    if (!stored_) {
        n = piece_of(left);
        decoder_.decode(static_cast<uint16_t>(n), to);
        return !decoder_.depended;
    }
    const uint32_t most = left <= room ? left : room / BUFFER_SIZE * BUFFER_SIZE;
    const uint32_t can = most < left_ ? most : left_;
    size_t got = can;
    if (held_ != nullptr)
        memcpy(to, held_, can);
    else
        read_at(fd_, to, can, at_, got);  // what came before a failing read counts
    n = got == most ? most : static_cast<uint32_t>(got / BUFFER_SIZE * BUFFER_SIZE);
    if (n == 0) error("Can't read");
    if (held_ != nullptr) held_ += n;
    at_ += n;
    left_ -= n;
    return true;
}

bool PieceReader::depended() const { return !stored_ && decoder_.depended; }

size_t pass_over_data(off_t end, uint8_t* kept) {
    const off_t here = ftello(arcfile);
    if (here >= 0 && end >= here && end - here <= static_cast<off_t>(PASSED_MAX)) {
        uint8_t skipped[PASSED_MAX];
        const size_t n = static_cast<size_t>(end - here);
        if (fread(kept != nullptr ? kept : skipped, 1, n, arcfile) == n) return n;
    }
    if (fseeko(arcfile, end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
    return 0;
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
