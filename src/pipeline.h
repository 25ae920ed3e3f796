// pipeline.h: the one path by which commands a and r add members: files given
// ahead are opened and compressed on workers, and each is written in its turn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "workers.h"

namespace ku {

// Owns the members from the one whose turn it is to the last one given, the
// workers, the window chain and the files opened ahead. Its feeder gives it
// the files to add in the run's order whenever it has room; with no workers the
// main thread opens and compresses each member in its turn, on the same path.
class AddingPipeline {
public:
    // feed is called whenever more files may be given (it gives them with give).
    AddingPipeline(int workers, std::function<void()> feed);
    // Gives up the members not written (unless a fatal error is on its way to
    // the run's top: the pool then stops its workers without waiting for any),
    // and leaves this thread's window as the last member written left it.
    ~AddingPipeline();
    AddingPipeline(const AddingPipeline&) = delete;
    AddingPipeline& operator=(const AddingPipeline&) = delete;

    // How many files may be opened ahead of the member in its turn.
    size_t ahead() const { return ahead_; }
    // Whether the feeder should give more now: files are given in batches, once
    // half of those ahead are written; and whether one more fits.
    bool low() const { return given <= turn + ahead_ / 2; }
    bool room() const { return given <= turn + ahead_; }
    // Gives the next file to add: its member name and, for command a, its
    // spelling as typed; replace for command r (the file an old member names).
    // The pool has it at the next top_up.
    void give(const char* name, const char* typed, bool replace);
    // The member whose turn comes next; null when none was given.
    const AddJob* next() { return turn < given ? &jobs[turn] : nullptr; }
    // Writes the next member given, in its turn, as add does: once its file
    // is opened, opened(job) is called. Returns 1 when it was written.
    int add_next(const std::function<void(const AddJob&)>& opened);
    // Gives up every member given and not written: the next one given starts
    // from the window bytes the last one written left.
    void give_up_rest();

    // Asks the feeder for more, and hands what was given to the pool at once,
    // waking a worker for it.
    void top_up();

private:
    const size_t ahead_;
    const std::function<void()> feed;
    JobRing<AddJob> jobs;  // they outlive the pool, whose workers may hold them
    Pool pool;
    WindowLeft window_left;                  // the window bytes the members written so far left
    size_t given = 0, handed = 0, turn = 0;  // files given, those handed to the pool, members written
};

}  // namespace ku
