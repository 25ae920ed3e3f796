// thread_pool.cpp: starting and joining the threads of a pool, each with a
// stack of its own far below the system's default.
#include "thread_pool.h"

#include <signal.h>

#include <new>

namespace ku {

namespace {

// A thread's stack: what one member's compression needs (a few arrays of one
// window each) with a wide margin. The system's default (often 8 MiB each)
// would take most of a small address space with many threads. The sanitizers
// make every frame far larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t STACK_BYTES = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t STACK_BYTES = 8u << 20;
#else
constexpr size_t STACK_BYTES = 512u << 10;
#endif
#else
constexpr size_t STACK_BYTES = 512u << 10;
#endif

}  // namespace

ThreadPool::~ThreadPool() { join(); }

void* ThreadPool::begin(void* start) {
    const Start* s = static_cast<const Start*>(start);
    s->body(s->context, s->k);
    return nullptr;
}

int ThreadPool::start(int count, Body body, void* context) {
    for (int k = 0; k < count; k++)
        if (!add(body, context)) break;
    return size();
}

bool ThreadPool::add(Body body, void* context) {
    try {
        // Room first: a thread once started is always joined.
        threads.reserve(threads.size() + 1);
        starts.push_back(Start{body, context, size()});
    } catch (const std::bad_alloc&) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        starts.pop_back();
        return false;
    }
    pthread_attr_setstacksize(&attr, STACK_BYTES);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t t;
    const bool started = pthread_create(&t, &attr, begin, &starts.back()) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (!started) {
        starts.pop_back();
        return false;
    }
    threads.push_back(t);
    return true;
}

void ThreadPool::join() {
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
    starts.clear();
}

}  // namespace ku
