// add.cpp: commands a and r: one new member in the temporary archive from a
// file, compressed, or stored unchanged when compression does not pay.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "compressor.h"
#include "console.h"
#include "errout.h"
#include "files.h"
#include "ku.h"
#include "names.h"
#include "workers.h"

namespace ku {

namespace {

struct OldMember {
    uint8_t header[HEADER_SIZE];
    uint8_t headersize = 0;
    uint32_t compsize = 0;
    uint16_t file_crc = 0;
    off_t data = 0;
};

// The size of the open file now, or -1 when it cannot be had.
off_t file_size(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return -1;
    return st.st_size;
}

// The file to add, by its typed spelling first (command a) or by the member's
// own name (command r), and its size when opened; null when it cannot be
// opened or the name is refused.
FILE* open_input(const std::string& name, int replace_flag, const char* typed, off_t* size) {
    // A name the header cannot hold is refused like a file that cannot be opened.
    if (name.size() > NAME_MAX_LEN) return nullptr;
    return replace_flag ? open_member_file(name.c_str(), size) : open_to_add(typed, name.c_str(), size);
}

// The member's first words; for command r also what it needs to copy the old
// member instead, should the new one be given up, and the old data passed over.
void begin_words(const std::string& name, int replace_flag, OldMember* old) {
    if (replace_flag) {
        memcpy(old->header, header, sizeof old->header);
        old->headersize = headersize;
        old->compsize = compsize;
        old->file_crc = file_crc;
        old->data = ftello(arcfile);
        cprintf("Replacing %s ", shown_name(name.c_str()));
        skip();
    } else {
        cprintf("Adding %s ", shown_name(name.c_str()));
    }
}

// A file that cannot be opened, named as the command line gave it: for command
// a (typed given) the argument upper-cased, with any leading "/" or "./" on it.
int cannot_open(const std::string& name, const char* typed) {
    cprintf("Can't open %s\r\n", shown_name(typed != nullptr ? upper_name(typed).c_str() : name.c_str()));
    run_status = 1;
    return 0;
}

// The fields of the new member's header that are known before its data.
void start_header(const std::string& name) {
    set_name_length(static_cast<int>(name.size()));
    headersize = static_cast<uint8_t>(name.size() + HEADER_BASE);
    memcpy(header + METHOD_AT, "-lh5-", METHOD_LEN);
}

// A file that could not be read to its end, or whose size changed while it
// was read, gives no member: what was read may match no state of the file.
// Says so and, for command r, puts back what copying the old member needs.
// True when the member is given up.
bool given_up(const std::string& name, bool read_failed, bool changed, const OldMember* old) {
    if (!read_failed && !changed) return false;
    cprintf("\r\n");
    if (read_failed)
        cprintf("Can't read %s\r\n", shown_name(name.c_str()));
    else
        cprintf("%s changed while it was read\r\n", shown_name(name.c_str()));
    run_status = 1;
    if (old != nullptr) {
        memcpy(header, old->header, sizeof old->header);
        headersize = old->headersize;
        compsize = old->compsize;
        file_crc = old->file_crc;
        if (fseeko(arcfile, old->data, SEEK_SET) != 0) error("Can't read");
    }
    return true;
}

// The rest of the header, from compsize, origsize and unpackable (write_header
// puts in file_crc).
void complete_header() {
    if (unpackable) header[METHOD_KIND_AT] = '0';
    put_to_header(COMPSIZE_AT, 4, compsize);
    put_to_header(ORIGSIZE_AT, 4, origsize);
    static const uint8_t fixed[6] = {0x00, 0x00, 0x00, 0x00, 0x20, 0x01};
    memcpy(header + FIXED_AT, fixed, sizeof fixed);
    static const uint8_t tail[3] = {0x20, 0x00, 0x00};
    memcpy(header + tail_at(), tail, sizeof tail);
}

// The member is written: its ratio ends its line.
int member_done() {
    uint16_t r = ratio(compsize, origsize);
    cprintf(" %d.%d%%\r\n", r / 10, r % 10);
    return 1;
}

// Ends outfile at pos: what was written beyond goes.
void cut_at(off_t pos) {
    seek_to_write(outfile, pos);
    fflush(outfile);
    if (ftruncate(fileno(outfile), pos) != 0) error("Can't write");
}

// Finishes a member whose data went out as it came, after a placeholder of its
// header at headerpos: either the member is cut off, or its final header is
// written over the placeholder. Gives 1 when the member stays.
int finish_streamed(const std::string& name, off_t headerpos, off_t arcpos, bool read_failed, bool changed,
                    const OldMember* old) {
    if (given_up(name, read_failed, changed, old)) {
        cut_at(headerpos);
        return 0;
    }
    complete_header();
    seek_to_write(outfile, headerpos);
    write_header();
    // The member ends where its data ends. When the file was stored, the
    // compressed bytes written before may reach further (the file can shrink
    // between the two passes): they are cut off so none is left in the archive.
    const off_t data_end = arcpos + static_cast<off_t>(compsize);
    if (unpackable)
        cut_at(data_end);
    else
        seek_to_write(outfile, data_end);
    return member_done();
}

// Compresses the compressor's input into its output, or stores it when that
// does not pay; the stored copy starts where to_stored says. Leaves its crc and
// sizes set.
template <typename ToStored>
void compress_or_store(Compressor& cs, ToStored to_stored) {
    cs.encode();
    if (cs.bits.unpackable) {
        rewind(cs.infile);
        to_stored();
        store(cs);
    }
}

// A file to add gets its stream buffer of 8192 bytes before its first read
// through the stream (it is opened without one).
void give_buffer(FILE* in) { setvbuf(in, nullptr, _IOFBF, STREAM_BUFFER); }

// The first fill of a file just opened, read straight from its descriptor (the
// stream has read nothing yet, so it goes on from there). When one read gives
// the whole fill, or the whole file as large as it was when opened, no second
// read looks for its end: a change after that shows in its size at the end.
// Sets *buffered when the stream was given its buffer.
size_t read_first(FILE* in, uint8_t* first, off_t size_at_open, bool* buffered) {
    const ssize_t got = read(fileno(in), first, FIRST_FILL);
    if (got == FIRST_FILL || got == size_at_open) return static_cast<size_t>(got);
    // Anything else, a failed read too, is read on through the stream.
    give_buffer(in);
    *buffered = true;
    const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    return have + fread(first + have, 1, FIRST_FILL - have, in);
}

bool input_changed(const Compressor& cs, off_t size_at_open) {
    return static_cast<off_t>(cs.bits.origsize) != size_at_open || file_size(cs.infile) != size_at_open;
}

}  // namespace

int add(int replace_flag, const char* typed) {
    const std::string name(member_name());
    off_t size_at_open = 0;
    FILE* const in = open_input(name, replace_flag, typed, &size_at_open);
    if (in == nullptr) return cannot_open(name, replace_flag ? nullptr : typed);
    give_buffer(in);

    OldMember old;
    begin_words(name, replace_flag, &old);

    // The data is written as it is compressed, after a placeholder of the
    // header's length (its values do not matter: the final header replaces it).
    const off_t headerpos = ftello(outfile);
    start_header(name);
    write_header();
    const off_t arcpos = ftello(outfile);
    Compressor& cs = main_compressor;
    cs.start(in, outfile);
    compress_or_store(cs, [arcpos] { seek_to_write(outfile, arcpos); });
    compsize = cs.bits.compsize;
    origsize = cs.bits.origsize;
    unpackable = cs.bits.unpackable;
    file_crc = cs.crc;
    const bool read_failed = ferror(in) != 0;
    const bool changed = input_changed(cs, size_at_open);
    fclose(in);
    cs.infile = nullptr;
    return finish_streamed(name, headerpos, arcpos, read_failed, changed, replace_flag ? &old : nullptr);
}

void prepare_job(AddJob& job, std::mutex& open_mu) {
    {
        std::lock_guard<std::mutex> lock(open_mu);
        job.in =
            open_input(job.name, job.replace ? 1 : 0, job.replace ? nullptr : job.typed.c_str(), &job.size_at_open);
    }
    if (job.in == nullptr) return;
    uint8_t first[FIRST_FILL];
    const size_t n = read_first(job.in, first, job.size_at_open, &job.has_buffer);
    job.head = std::make_shared<const std::vector<uint8_t>>(first, first + n);
}

void compress_job(Compressor& cs, AddJob& job) {
    // What it leaves in the window is given room first: once its file is read
    // to its end, nothing more can fail.
    auto end_window = std::make_shared<std::vector<uint8_t>>(WINDOW_STATE);
    if (!job.has_buffer) {
        give_buffer(job.in);
        job.has_buffer = true;
    }
    FILE* const sink = open_job_sink(job);
    cs.start(job.in, sink);
    try {
        if (job.reads_window) {
            uint8_t upper[WINDOW_STATE];
            job.window.copy_to(upper);
            cs.set_window(upper);
        }
        cs.prefill(job.head->data(), static_cast<int16_t>(job.head->size()));
        compress_or_store(cs, [sink, &job] {
            fflush(sink);
            job_begin_stored(job);
        });
    } catch (...) {
        // Its file stays open, for another try; what the stream holds is dropped.
        job_drop_output(job);
        fclose(sink);
        throw;
    }
    // A stream that could not take its bytes, or a store that could not keep
    // them, lost them: the file stays open for another try.
    const bool closed = fclose(sink) == 0;
    if (!closed || !job_output_kept(job)) {
        job_drop_output(job);
        throw std::bad_alloc();
    }
    job.compsize = cs.bits.compsize;
    job.origsize = cs.bits.origsize;
    job.crc = cs.crc;
    job.unpackable = cs.bits.unpackable != 0;
    job.read_failed = ferror(cs.infile) != 0;
    job.changed = input_changed(cs, job.size_at_open);
    fclose(cs.infile);
    cs.infile = nullptr;
    cs.get_window(end_window->data());
    job.end_window = std::move(end_window);
}

int add_prepared(AddJob& job, Pool& pool, const std::function<void()>& wake) {
    if (job.in == nullptr) return cannot_open(job.name, job.replace ? nullptr : job.typed.c_str());
    OldMember old;
    const OldMember* kept = job.replace ? &old : nullptr;
    begin_words(job.name, job.replace ? 1 : 0, &old);
    start_header(job.name);
    job.header_bytes = static_cast<size_t>(HEADER_LEAD + headersize);
    const bool streamed = pool.write_member(&job, wake);
    compsize = job.compsize;
    origsize = job.origsize;
    unpackable = job.unpackable ? 1 : 0;
    file_crc = job.crc;
    if (streamed) return finish_streamed(job.name, job.headerpos, job.arcpos, job.read_failed, job.changed, kept);
    // Held whole until now: nothing of the member is written yet, so one given
    // up leaves no trace, and the final header goes out once, before its data.
    const bool stays = !given_up(job.name, job.read_failed, job.changed, kept);
    if (stays) {
        complete_header();
        write_header();
    }
    pool.put_held(&job, stays);
    return stays ? member_done() : 0;
}

void store(Compressor& cs) {
    cs.bits.origsize = 0;
    cs.crc = 0;
    uint8_t piece[BUFFER_SIZE];
    for (;;) {
        size_t n = fread(piece, 1, BUFFER_SIZE, cs.infile);
        if (n == 0) break;
        cs.fwrite_crc(piece, static_cast<int16_t>(n));
        cs.bits.origsize += static_cast<uint32_t>(n);
    }
    cs.bits.compsize = cs.bits.origsize;
}

}  // namespace ku
