// inprocess.cpp: working in a folder, whole streams, extracted files and runs of
// ku_main for the tests that call the program's code directly.
#include "inprocess.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "clock.h"
#include "decoder.h"
#include "extracted.h"
#include "folders.h"
#include "ku.h"

using namespace ku;

namespace kutest {

// The old folder is read before the move, since the destructor returns to it. If either call fails
// the constructor throws with the working folder unchanged, and no destructor runs.
WorkingFolder::WorkingFolder(const std::string& path) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr || chdir(path.c_str()) != 0)
        throw std::runtime_error("cannot work in " + path);
    old_ = buf;
    folders_forget();
}

WorkingFolder::~WorkingFolder() {
    folders_forget();
    if (chdir(old_.c_str()) != 0) {
        // The test's own folder has gone: nothing to go back to.
    }
}

// The rewind lets the reader start at the first byte, and is also needed between writing and
// reading one stream. The caller closes it.
FILE* stream_of(const std::string& bytes) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// Reads from the current position to the end and closes f, so the caller must not use f
// afterwards.
std::string contents(FILE* f) {
    if (f == nullptr) return "<null>";
    std::string s;
    int c;
    while ((c = getc(f)) != EOF) s += static_cast<char>(c);
    fclose(f);
    return s;
}

bool put_and_commit(FILE* f, const std::string& s) {
    if (f == nullptr) return false;
    fwrite(s.data(), 1, s.size(), f);
    return commit_extracted(f);
}

void next_tick() { pause_ms(20); }

// Asks the decoder for at most piece bytes at a time: size 10 with piece 4 makes calls for 4, 4
// and 2. piece must not be 0, or the loop would never end. history, when given, must hold
// WINDOW_SIZE bytes, and a stated_compsize of UINT32_MAX stands for the real length of data.
std::string decode_member(const std::string& data, uint32_t size, uint16_t piece, long* position,
                          uint32_t stated_compsize, const uint8_t* history) {
    auto d = std::make_unique<Decoder>();
    if (history) d->stored_piece(history, WINDOW_SIZE);
    FILE* f = stream_of(data);
    std::string out;
    std::vector<uint8_t> dest(piece);
    d->decode_start(f, stated_compsize == UINT32_MAX ? static_cast<uint32_t>(data.size()) : stated_compsize);
    while (size > 0) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(size, piece));
        d->decode(n, dest.data());
        out.append(reinterpret_cast<const char*>(dest.data()), n);
        size -= n;
    }
    if (position) *position = ftell(f);
    fclose(f);
    return out;
}

// argv points into the strings of args, a copy of its own, so they live and stay writable through
// the call. The closing null is not counted in argc.
int run_ku_main(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = ku_main(static_cast<int>(args.size()), argv.data());
    // What the program's exit would do after a fatal end.
    if (arcfile != nullptr) fclose(arcfile);
    // Cleared so that a later run which opens no archive does not close the same stream twice.
    arcfile = nullptr;
    exitfunc();
    return status;
}

}  // namespace kutest
