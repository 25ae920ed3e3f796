// member_data.h: where a member's data lies past its extension headers, and
// whether its method is one extraction knows, read by offset from the archive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>

namespace ku {

// Whether the header bytes name a method extraction decodes: "-lh0-",
// "-lh4-" or "-lh5-".
bool method_known(const uint8_t* hdr);

// Walks the chain of extension headers that starts at at with the block of
// size first (0: none), as extraction passes over it: at moves to the data and
// size_left (the member's compressed size) loses the blocks. With show, each block's notice goes to the
// console and a chain that breaks (a block that cannot hold its size field or
// passes the member, a size that cannot be read) ends the run with "Can't
// read"; without, such a chain gives false.
bool pass_extensions(int fd, off_t& at, uint16_t first, uint32_t& size_left, bool show);

// The walk passes over a member's data (a worker reads it by offset) to its
// end, the next record: a short stretch (PASSED_MAX bytes at most) is read
// through the archive's buffer, where it most often stands already, rather
// than sought over at a call to the system each; kept, when not nullptr, takes
// the bytes read so, and their count comes back (0 when sought over). A stream
// that cannot go there goes to its end.
constexpr size_t PASSED_MAX = 2048;
size_t pass_over_data(off_t end, uint8_t* kept = nullptr);

struct Decoder;

// A member's data piece by piece, read by offset: decoded, or copied when
// stored (from the member's own data only: "Can't read" past it or at the end
// of the file).
class PieceReader {
public:
    // held, when not nullptr: the data_size bytes of the data, which the walk
    // read as it passed over them, taken from memory with no call to the
    // system (by offset all the same where no stream over them can be had).
    PieceReader(Decoder& decoder, int fd, off_t data, uint32_t data_size, bool stored, const uint8_t* held = nullptr);
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    // The member's next bytes into to, which has room for room of them (at
    // least its next piece, piece_of(left), left the bytes still to come); their
    // count in n. A compressed member gives its next piece; a stored one as
    // many whole pieces as the room holds, or the rest where it fits, in one
    // read, and a piece not had whole is met by the next call ("Can't read").
    // False when the decoder finds that the piece rests on the history before
    // the member.
    bool next(uint8_t* to, uint32_t left, uint32_t room, uint32_t& n);
    // Whether the member's bytes so far rest on that history (a fatal error
    // met then may not be the member's own).
    bool depended() const;

private:
    Decoder& decoder_;
    int fd_ = -1;
    off_t at_ = 0;
    const uint8_t* held_ = nullptr;  // the data in memory, or nullptr: read by offset
    FILE* stream_ = nullptr;         // the decoder's source over held_
    uint32_t left_;
    bool stored_;
};

// In the handler of a fatal error met while a worker decoded member m with
// reader: the error waits for the member's turn (m.failure), or, when it was
// met while the member rested on an earlier history and so may not be its
// own, the member is made again in its turn (m.depended).
template <typename AheadOfTurn>
void keep_failure(AheadOfTurn& m, const std::optional<PieceReader>& reader) {
    if (reader && reader->depended())
        m.depended = true;
    else
        m.failure = std::current_exception();
}

}  // namespace ku
