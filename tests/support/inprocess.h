// inprocess.h: helpers for the tests that call the program's code in their own
// process: working in a folder, streams made and read whole, extracted files
// written, members decoded, runs of ku_main.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ku.h"

using namespace ku;

namespace kutest {

// Makes path the current folder for the object's lifetime. The folder indexes
// of extraction go when it starts and when it ends: a run keeps them by the path
// as spelled from its working folder, which never changes in a run.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::string old_;
};

// A read stream holding the given bytes, from its start.
FILE* stream_of(const std::string& bytes);

// Reads and closes a stream; "<null>" when there is none.
std::string contents(FILE* f);

// Writes s into an extracted file begun by create_extracted and puts it in
// place; false when either fails.
bool put_and_commit(FILE* f, const std::string& s);

// Lets the clock move on, so that a folder changed next (as by another process)
// shows a change time of its own even where time stamps are coarse.
void next_tick();

// Decodes a member of size bytes from compressed data (a temporary stream, its
// compressed size the data's length unless stated) with a fresh decoder, whose
// ring holds history (8192 bytes) when given, in pieces of at most piece bytes
// as the extractor calls decode. Leaves in *position where the stream stands afterwards.
std::string decode_member(const std::string& data, uint32_t size, uint16_t piece = BUFFER_SIZE,
                          long* position = nullptr, uint32_t stated_compsize = UINT32_MAX,
                          const uint8_t* history = nullptr);

// The message of the fatal error that fn ends with (as standard error shows it,
// without its line breaks); "" when fn returns.
template <typename F>
std::string fatal_message(F fn) {
    try {
        fn();
    } catch (const FatalError& e) {
        return e.message();
    }
    return "";
}

// Runs ku_main in this process with args (the program's name first) and gives
// its status (1 after a fatal end, its message written), then closes the
// archive and discards an unfinished temporary archive, as the program's exit would.
int run_ku_main(std::vector<std::string> args);

}  // namespace kutest
