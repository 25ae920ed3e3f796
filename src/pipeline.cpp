// pipeline.cpp: the members given ahead opened and placed in the window chain
// in their order, compressed on the pool's workers and written in their turn.
#include "pipeline.h"

#include <exception>
#include <utility>
#include <vector>

#include "add.h"
#include "ku.h"

namespace ku {

AddingPipeline::AddingPipeline(int workers, std::function<void()> feeder)
    : ahead_(members_ahead(workers)), feed(std::move(feeder)), jobs(ahead_), pool(workers) {}

AddingPipeline::~AddingPipeline() {
    // On the way to the run's top with a fatal error, the members ahead may
    // stand half handed over: they are left to the pool, which stops its
    // workers as it goes, without waiting for any member.
    if (std::uncaught_exceptions() == 0) give_up_rest();
    // This thread's window is the one the last member left, as after adding
    // them one at a time.
    use_window(window_left.bytes());
}

void AddingPipeline::give(const char* name, const char* typed, bool replace) {
    AddJob& job = jobs[given++];
    job.name = name;
    if (typed != nullptr) job.typed = typed;
    job.replace = replace;
}

void AddingPipeline::top_up() {
    if (feed) feed();
    if (given == handed) return;
    // The files given since the last time go to the pool at one hand-over.
    std::vector<AddJob*> batch;
    batch.reserve(given - handed);
    for (; handed < given; handed++) batch.push_back(&jobs[handed]);
    pool.submit_open(batch.data(), batch.size());
}

int AddingPipeline::add_next(const std::function<void(const AddJob&)>& opened) {
    top_up();
    AddJob& job = jobs[turn];
    // Its turn: its file is opened and it is placed, here if need be.
    pool.wait_prepared(&job);
    if (opened) opened(job);
    const int added = add(job, pool);
    note_window_left(job, window_left);
    job = AddJob();
    turn++;
    return added;
}

void AddingPipeline::give_up_rest() {
    // (Those given since the last hand-over never reached the pool.)
    for (size_t k = turn; k < handed; k++) pool.abandon(&jobs[k]);
    // What the members given up put in the chain goes with them.
    pool.restart_chain(window_left.bytes());
    for (size_t k = turn; k < given; k++) jobs[k] = AddJob();
    given = handed = turn;
}

}  // namespace ku
