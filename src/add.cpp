// add.cpp: commands a and r: one new member in the temporary archive in its
// turn, its data as the pool compressed or stored it, and its console line.
#include "add.h"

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

// The member's first words; for command r also what it needs to copy the old
// member instead, should the new one be given up, and the old data passed over.
void begin_words(const std::string& name, bool replace, OldMember* old) {
    if (replace) {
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

}  // namespace

int add(AddJob& job, Pool& pool) {
    if (!job.found) return cannot_open(job.name, job.replace ? nullptr : job.typed.c_str());
    OldMember old;
    const OldMember* kept = job.replace ? &old : nullptr;
    begin_words(job.name, job.replace, &old);
    start_header(job.name);
    job.header_bytes = static_cast<size_t>(HEADER_LEAD + headersize);
    const bool streamed = pool.write_member(&job);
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

}  // namespace ku
