// history.cpp: the members before one decoded again in order, from their
// records read by offset, so that the decoder holds what the walk left there.
#include "history.h"

#include <string>

#include "decoder.h"
#include "ku.h"
#include "member_data.h"
#include "name_args.h"
#include "reads.h"

namespace ku {

namespace {

// A stored member's last two pieces through the ring: all that its copy piece
// by piece leaves there.
void stored_history(Decoder& decoder, int fd, off_t data, uint32_t size) {
    if (size == 0) return;
    // The last piece is a full one when size is a multiple of BUFFER_SIZE, never an empty one. For
    // a size of 2 * BUFFER_SIZE + 5, last is 5: the piece before it is read from data +
    // BUFFER_SIZE, the final 5 bytes from data + 2 * BUFFER_SIZE.
    const uint32_t last = size % BUFFER_SIZE == 0 ? BUFFER_SIZE : size % BUFFER_SIZE;
    uint8_t piece[BUFFER_SIZE];
    size_t got = 0;
    if (size > last) {
        if (!read_at(fd, piece, BUFFER_SIZE, data + size - last - BUFFER_SIZE, got) || got != BUFFER_SIZE)
            error("Can't read");
        decoder.stored_piece(piece, BUFFER_SIZE);
    }
    if (!read_at(fd, piece, last, data + size - last, got) || got != last) error("Can't read");
    decoder.stored_piece(piece, static_cast<uint16_t>(last));
}

}  // namespace

void replay_history(Decoder& decoder, int fd, off_t first, off_t upto) {
    uint8_t record[RECORD_HEAD_MAX];
    uint8_t scratch[BUFFER_SIZE];
    for (off_t at = first; at < upto;) {
        size_t n = 0;
        // The first byte gives the header's size, so it is read alone to learn how much to read
        // next. Zero is refused because the range up to upto must hold only member records.
        if (!read_at(fd, record, 1, at, n) || n != 1 || record[0] == 0) error("Can't read");
        if (!read_at(fd, record, HEADER_LEAD + static_cast<size_t>(record[0]), at, n)) error("Can't read");
        const ParsedHeader h = parse_header(record, n);
        if (h.is != HeaderIs::member) error("Header sum error");
        const uint8_t* hdr = record + HEADER_LEAD;
        const off_t ext_at = at + HEADER_LEAD + h.size;
        const std::string name(h.name);
        const bool decoded = name_args.chooses(name.c_str()) && method_known(hdr);
        if (decoded) {
            // Copies, so that passing the extensions leaves ext_at and h.compsize as they were for
            // the step to the next record.
            off_t data = ext_at;
            uint32_t data_size = h.compsize;
            const uint16_t first_ext = static_cast<uint16_t>(hdr[h.size - 2] | (hdr[h.size - 1] << 8));
            if (!pass_extensions(fd, data, first_ext, data_size, false)) error("Can't read");
            if (hdr[METHOD_KIND_AT] == '0') {
                stored_history(decoder, fd, data, h.origsize);
            } else {
                decoder.decode_start(fd, data, data_size);
                // Each round overwrites scratch; what counts is the state left in decoder.
                for (uint32_t left = h.origsize; left != 0;) {
                    const uint16_t piece = piece_of(left);
                    decoder.decode(piece, scratch);
                    left -= piece;
                }
            }
        }
        // Taken for members not chosen too. h.compsize covers extensions and data together: with
        // ext_at 100 and compsize 50, the next record is at 150, however many of those bytes are
        // extensions.
        at = ext_at + static_cast<off_t>(h.compsize);
    }
}

}  // namespace ku
