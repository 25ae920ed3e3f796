// extract.cpp: commands x and p: one member out of the archive into a file or
// onto standard output, with the method test, extension headers and CRC check.
#include <sys/types.h>

#include <cstring>

#include "answer.h"
#include "console.h"
#include "decoder.h"
#include "display.h"
#include "errout.h"
#include "extracted.h"
#include "ku.h"

namespace ku {

namespace {

// Moves arcfile to the member's end. A stream that cannot seek there goes to
// its own end instead, so that the next header read meets end of file.
void to_member_end(off_t member_end) {
    if (ftello(arcfile) == member_end) return;  // already there: no seek asked of the system
    if (fseeko(arcfile, member_end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
}

// Pieces of the member on their way to outfile, written several at a time in
// one write. The console shows what writing each piece at once would: its mark
// comes when its bytes are written, a short write ends the run after the marks
// of the whole pieces written before it, and a fatal end while pieces are held
// writes them first, so that a failing write still comes first.
struct Pending {
    static constexpr unsigned PIECES = 8;
    uint8_t bytes[PIECES * BUFFER_SIZE];
    uint32_t size;
    unsigned marks;  // pieces held whose mark is owed (x)
    bool owed;       // the member's pieces are not all written yet
};
Pending pending;

// last: the member's last pieces. The console text held (the member's line
// so far) is written first unless these are the last pieces into a file, so
// that a slow write never hides it and standard output never overtakes it.
void write_pending(bool last) {
    if (!last || outfile == stdout) console_flush();
    const size_t m = pending.size ? fwrite(pending.bytes, 1, pending.size, outfile) : 0;
    if (m < pending.size) {
        pending.owed = false;
        if (pending.marks) show_marks(static_cast<uint32_t>(m / BUFFER_SIZE));
        error("Unable to write");
    }
    update_crc(pending.bytes, pending.size);
    show_marks(pending.marks);
    pending.size = 0;
    pending.marks = 0;
}

}  // namespace

void member_piece(Decoder& decoder, uint8_t* to, uint16_t n, bool stored) {
    if (!stored) {
        decoder.decode(n, to);
    } else {
        // Stored bytes are read from this member's data only.
        if (n > compsize || fread(to, 1, n, arcfile) != n) error("Can't read");
        compsize -= n;
    }
}

void extract(Decoder& decoder, int to_file) {
    // Where the member ends: arcfile goes there after the member, whatever its
    // sizes and its data say, so that data is never parsed as the next header.
    const off_t member_end = ftello(arcfile) + static_cast<off_t>(compsize);
    // Taken before a typed name can overwrite the header's last fields.
    uint16_t ext_headersize = static_cast<uint16_t>(get_from_header(ext_size_at(), 2));

    crc = 0;
    const unsigned method = header[METHOD_KIND_AT];
    header[METHOD_KIND_AT] = ' ';
    const bool known =
        (method == '0' || method == '4' || method == '5') && memcmp(header + METHOD_AT, "-lh -", METHOD_LEN) == 0;

    // An unknown method is found before any file is created or any name asked
    // for, so that an existing file of the member's name keeps its bytes.
    if (!known) {
        if (to_file)
            cprintf("Extracting %s ", shown_name(member_name()));
        else
            cprintf("===== %s =====\r\n", shown_name(member_name()));
        cprintf("Unknown method: %u\r\n", method);
        run_status = 1;
        to_member_end(member_end);
        cprintf("\r\n");
        if (crc != file_crc) cprintf("CRC error\r\n");
        return;
    }

    if (to_file) {
        bool from_archive = true;
        FILE* f;
        while ((f = create_extracted(member_name(), from_archive)) == nullptr) {
            cprintf("Can't open %s\r\nNew filename: ", shown_name(member_name()));
            int n = get_line(member_name(), NAME_MAX_LEN);
            if (n == 0) {
                cprintf("Not extracted\r\n");
                run_status = 1;
                to_member_end(member_end);
                return;
            }
            set_name_length(n);
            from_archive = false;
        }
        outfile = f;
        cprintf("Extracting %s ", shown_name(member_name()));
    } else {
        outfile = stdout;
        cprintf("===== %s =====\r\n", shown_name(member_name()));
    }

    // Extension headers: each block's last two bytes give the next one's size.
    // A block must hold its own size field and lie inside the member.
    while (ext_headersize != 0) {
        cprintf("There's an extended header of size %u.\r\n", static_cast<unsigned>(ext_headersize));
        if (ext_headersize < 2 || ext_headersize > compsize) error("Can't read");
        compsize -= ext_headersize;
        if (fseeko(arcfile, ext_headersize - 2, SEEK_CUR) != 0) error("Can't read");
        int lo = getc(arcfile);
        int hi = lo == EOF ? EOF : getc(arcfile);
        if (hi == EOF) error("Can't read");
        ext_headersize = static_cast<uint16_t>(lo | (hi << 8));
    }

    crc = 0;
    const bool stored = method == '0';
    // The pieces go to a file in one write each time, straight from pending.
    if (to_file) setvbuf(outfile, nullptr, _IONBF, 0);
    if (!stored) decoder.decode_start(arcfile, compsize);
    pending.size = 0;
    pending.marks = 0;
    pending.owed = true;
    // The last two stored pieces: the history a later member's matches may
    // reach into is what passing every piece through the decoder's ring leaves
    // there, and only these two show in it.
    const uint8_t* last = nullptr;
    const uint8_t* before_last = nullptr;
    uint16_t last_n = 0;
    // A fatal error while pieces are held writes them first and then goes on
    // to the run's top.
    try {
        while (origsize != 0) {
            const uint16_t n = piece_of(origsize);
            uint8_t* piece = pending.bytes + pending.size;
            member_piece(decoder, piece, n, stored);  // stored bytes straight into the pieces on their way out
            if (stored) {
                before_last = last;
                last = piece;
                last_n = n;
            }
            pending.size += n;
            if (to_file) pending.marks++;
            origsize -= n;
            if (pending.size == sizeof pending.bytes) write_pending(origsize == 0);
        }
        // Held pieces stay in place until later ones are read over them, so both
        // are still there.
        if (before_last != nullptr) decoder.stored_piece(before_last, BUFFER_SIZE);
        if (last != nullptr) decoder.stored_piece(last, last_n);
        write_pending(true);
        pending.owed = false;
    } catch (...) {
        if (pending.owed) write_pending(true);
        throw;
    }

    // Buffered bytes that cannot be written are a short write like any other.
    if (fflush(outfile) != 0 || ferror(outfile)) error("Unable to write");
    // The file takes the place of the old one only now that its data is
    // complete, and only when it passed its check: damaged data is kept in a
    // new name alone, for salvage.
    const bool placed = !to_file || commit_extracted(outfile, crc != file_crc);
    outfile = nullptr;
    if (!placed) error("Unable to write");
    to_member_end(member_end);

    member_ends(crc != file_crc);
}

void show_marks(uint32_t n) {
    for (; n != 0; n--) cprintf(".");
}

void member_ends(bool damaged) {
    cprintf("\r\n");
    if (damaged) {
        cprintf("CRC error\r\n");
        run_status = 1;
    }
}

int get_line(char* s, int n) {
    // Only a person answers: from anything but a terminal the prompt meets the
    // end of input, so no line of a script's or a pipeline's input becomes a name.
    if (!input_is_terminal()) {
        s[0] = 0;
        return 0;
    }
    return console_get_line(s, n);
}

}  // namespace ku
