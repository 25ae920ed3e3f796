// thread_pool.h: a few threads that run one body each until it returns, started
// with small stacks and no signals, as many as the system gives.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <vector>

#include "guarded.h"

namespace ku {

class ThreadPool {
public:
    // What each thread runs: body(context, k) for thread k, until it returns.
    using Body = void (*)(void* context, int k);

    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts up to count threads (fewer when the system gives no more threads
    // or no more memory for their stacks); gives the number started. The
    // threads take no signals: the thread that starts them handles them all.
    int start(int count, Body body, void* context);
    // Starts one more thread; false when the system gives none. Threads may
    // be added so while the others run: each starts only when there is work
    // for it.
    bool add(Body body, void* context);
    // Waits until every thread started has returned from its body.
    void join();
    int size() const { return static_cast<int>(threads.size()); }

private:
    struct Start {
        Body body;
        void* context;
        int k;
    };
    static void* begin(void* start);

    std::vector<pthread_t> threads;
    std::deque<Start> starts;  // a running thread's record never moves
};

}  // namespace ku
