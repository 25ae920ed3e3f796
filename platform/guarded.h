// guarded.h: the lock that clang's thread-safety analysis checks, the scope
// that holds it, and a value that can be reached only with its lock held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define KU_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KU_THREAD_ATTRIBUTE(x)
#endif
#define CAPABILITY(x) KU_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KU_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KU_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) KU_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KU_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KU_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KU_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace ku {

// Tries to take a lock this many times (a few microseconds) before sleeping on it.
constexpr int SPIN_TRIES = 100;

// Takes m, trying for a short while before sleeping on it: ku's locks are
// mostly held for well under a microsecond, less than a sleep and a wake-up cost.
inline void take_spinning(std::mutex& m) {
    for (int k = 0; k < SPIN_TRIES; k++) {
        if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    m.lock();
}

// A mutex the analysis knows: what is GUARDED_BY it is touched only while it is held.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { take_spinning(m); }
    void unlock() RELEASE() { m.unlock(); }

private:
    friend class Lock;
    std::mutex m;
};

// Holds a Mutex for its scope; may let it go and take it again, and waits on a
// condition variable with it (the wait lets it go and takes it again before it
// returns, so the analysis sees it held throughout). A function called with the
// mutex held (REQUIRES) that lets it go for a while takes it again before it
// returns, so the holder's scope stays right. A fatal error that passes while
// it is let go leaves it let go: the scope's end then does not let it go again.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& held) ACQUIRE(held) : mu(held) { take_spinning(mu.m); }
    ~Lock() RELEASE() {
        if (held_) mu.m.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void unlock() RELEASE() {
        mu.m.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        take_spinning(mu.m);
        held_ = true;
    }
    void wait(std::condition_variable& cv) {
        std::unique_lock<std::mutex> held(mu.m, std::adopt_lock);
        cv.wait(held);
        held.release();
    }

private:
    Mutex& mu;
    bool held_ = true;
};

// A value shared by threads, reached only through with(), which holds its
// lock for the call: the guard is the type, not a habit of its users.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Calls f with the value, the lock held until f returns (or throws).
    template <typename F>
    decltype(auto) with(F&& f) EXCLUDES(mu_) {
        Lock held(mu_);
        return std::forward<F>(f)(value_);
    }

private:
    Mutex mu_;
    T value_ GUARDED_BY(mu_);
};

}  // namespace ku
