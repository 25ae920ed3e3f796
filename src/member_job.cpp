// member_job.cpp: a member's file opened and its first fill read, then the
// member compressed from the window bytes it starts with, or stored.
#include "member_job.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "files.h"

namespace ku {

namespace {

constexpr int MAX_OVERLAYS = 32;  // then the bytes are written out into a new base

// The size of the open file now, or -1 when it cannot be had.
off_t file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

// The file to add whose typed spelling names no entry, looked up in its
// folders (command a), or found by the member's own name (command r), and its
// size when opened; -1 when it cannot be opened or the name is refused.
int open_input(const std::string& name, bool replace, const char* typed, off_t* size) REQUIRES(opening_mu) {
    // A name the header cannot hold is refused like a file that cannot be opened.
    if (name.size() > NAME_MAX_LEN) return -1;
    return replace ? open_member_fd(name.c_str(), size) : open_looked_up_fd(typed, name.c_str(), size);
}

// The job's file as a stream, made now if it has none.
void give_stream(AddJob& job) {
    if (job.in != nullptr) return;
    job.in = stream_to_add(job.fd);
    if (job.in == nullptr) throw std::bad_alloc();
    job.fd = -1;
}

// A file to add gets its stream buffer of 8192 bytes before its first read
// through the stream (it is opened without one).
void give_buffer(FILE* in) { setvbuf(in, nullptr, _IOFBF, STREAM_BUFFER); }

// The first fill of a file just opened, read straight from its descriptor.
// When one read gives the whole fill, or the whole file as large as it was when
// opened, no second read looks for its end. A read that came short so reached
// the file's end as it was read: all its bytes came at once, and a change
// after that is not one made while it was read. Anything else, a failed read
// too, is read on through its stream, given its buffer.
size_t read_first(AddJob& job, uint8_t* first) {
    const ssize_t got = read(job.fd, first, FIRST_FILL);
    job.read_whole = got < FIRST_FILL && got == job.size_at_open;
    if (got == FIRST_FILL || got == job.size_at_open) return static_cast<size_t>(got);
    give_stream(job);
    give_buffer(job.in);
    job.has_buffer = true;
    const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    return have + fread(first + have, 1, FIRST_FILL - have, job.in);
}

// Whether the file's size changed while it was read: the bytes read, and its
// size now (for a file whose one first read gave all of it and which was not
// read again for its stored copy, that read says it, and no stat is needed).
bool input_changed(const Compressor& cs, const AddJob& job, int fd) {
    if (static_cast<off_t>(cs.bits.origsize) != job.size_at_open) return true;
    if (job.read_whole && !cs.bits.unpackable) return false;
    return file_size(fd) != job.size_at_open;
}

// Each thread's stream for reading the files of the members it compresses
// (those read straight from their descriptor until then), over the descriptor
// of the file it reads now: a stream per file would cost a buffer and a system
// call more.
using Reader = KeptStream<int>;
thread_local Reader this_thread_reader{nullptr, -1};

ssize_t reader_read(void* reader, char* p, size_t n) { return read(static_cast<Reader*>(reader)->target, p, n); }

int reader_seek(void* reader, off64_t* at, int whence) {
    const off_t to = lseek(static_cast<Reader*>(reader)->target, *at, whence);
    if (to < 0) return -1;
    *at = to;
    return 0;
}

// The job's file as this thread's reading stream, from where its descriptor stands.
FILE* reader_for(int fd) {
    Reader& reader = this_thread_reader;
    if (reader.stream == nullptr) {
        cookie_io_functions_t io{};
        io.read = reader_read;
        io.seek = reader_seek;
        reader.stream = fopencookie(&reader, "rb", io);
        if (reader.stream == nullptr) throw std::bad_alloc();
        give_buffer(reader.stream);
    }
    __fpurge(reader.stream);
    clearerr(reader.stream);
    reader.target = fd;
    return reader.stream;
}

}  // namespace

void close_reader() { this_thread_reader.close(); }

void AddJob::close_input() {
    if (in != nullptr) fclose(in);
    if (fd >= 0) close(fd);
    in = nullptr;
    fd = -1;
    found = false;
}

void WindowBytes::copy_to(uint8_t* upper) const {
    memcpy(upper, base->data(), WINDOW_STATE);
    // The fills from the last one down, then written from the first one up.
    const Overlay* fills[MAX_OVERLAYS];
    int n = 0;
    for (const Overlay* o = top.get(); o != nullptr; o = o->under.get()) fills[n++] = o;
    while (n > 0) {
        const std::vector<uint8_t>& h = *fills[--n]->head;
        if (!h.empty()) memcpy(upper, h.data(), h.size());
    }
}

void WindowBytes::put(const SharedBytes& head) {
    const int depth = top ? top->depth + 1 : 1;
    std::shared_ptr<const Overlay> under = std::move(top);
    top = std::make_shared<const Overlay>(Overlay{head, std::move(under), depth});
    if (depth < MAX_OVERLAYS) return;
    auto next = std::make_shared<std::vector<uint8_t>>(WINDOW_STATE);
    copy_to(next->data());
    base = std::move(next);
    top.reset();
}

Mutex opening_mu;

void prepare_job(AddJob& job) {
    // Command a's typed spelling first, without the lock: most files are found
    // so, and then the workers open theirs side by side.
    bool exists = false;
    if (!job.replace && job.name.size() <= NAME_MAX_LEN)
        job.fd = open_typed_fd(job.typed.c_str(), &job.size_at_open, &exists);
    if (!exists) {
        Lock lock(opening_mu);
        job.fd = open_input(job.name, job.replace, job.replace ? nullptr : job.typed.c_str(), &job.size_at_open);
    }
    if (job.fd < 0) return;
    job.found = true;
    uint8_t first[FIRST_FILL];
    const size_t n = read_first(job, first);
    job.head = std::make_shared<const std::vector<uint8_t>>(first, first + n);
}

void compress_job(Compressor& cs, AddJob& job, JobOutput& out, bool keep_end) {
    // What it leaves in the window, when members after it wait for that, is
    // given room first: once its file is read to its end, nothing more can fail.
    std::shared_ptr<std::vector<uint8_t>> end_window;
    if (keep_end) end_window = std::make_shared<std::vector<uint8_t>>(WINDOW_STATE);
    // A stream of its own when its first fill was read through one; else
    // this thread's, from its descriptor.
    FILE* const in = job.in != nullptr ? job.in : reader_for(job.fd);
    if (!job.has_buffer && job.in != nullptr) {
        give_buffer(job.in);
        job.has_buffer = true;
    }
    FILE* const sink = out.open_sink(job);
    cs.start(in, sink);
    try {
        if (job.reads_window) job.window.copy_to(cs.window());
        cs.prefill(job.head->data(), static_cast<int16_t>(job.head->size()));
        // Compressed, or stored when that does not pay: the stored copy begins
        // once what the stream holds of the compressed bytes is given.
        cs.encode();
        if (cs.bits.unpackable) {
            rewind(cs.infile);
            fflush(sink);
            out.begin_stored(job);
            store(cs);
        }
    } catch (...) {
        // Its file stays open, for another try; what the stream holds is dropped.
        out.drop_output(job);
        out.close_sink(sink, false);
        throw;
    }
    // A stream that could not take its bytes, or a store that could not keep
    // them, lost them: the file stays open for another try.
    const bool closed = out.close_sink(sink, true);
    if (!closed || !out.output_kept(job)) {
        out.drop_output(job);
        throw std::bad_alloc();
    }
    job.compsize = cs.bits.compsize;
    job.origsize = cs.bits.origsize;
    job.crc = cs.crc;
    job.unpackable = cs.bits.unpackable != 0;
    job.read_failed = ferror(cs.infile) != 0;
    job.changed = input_changed(cs, job, job.in != nullptr ? fileno(job.in) : job.fd);
    if (job.in != nullptr)
        fclose(job.in);
    else
        close(job.fd);
    job.in = nullptr;
    job.fd = -1;
    cs.infile = nullptr;
    if (keep_end) {
        cs.get_window(end_window->data());
        job.end_window = std::move(end_window);
    }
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
