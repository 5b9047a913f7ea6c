// The threads that run page calls.
//
// Every call runs on a thread of its own, at once: a thread that is waiting for work when there
// is one, else a new one. A call never waits for another to finish. Starting a thread costs
// several times what waking a waiting one does, so a thread that has run its call waits a while
// for the next one; a few stay ready, the rest end.
//
// While calls come close together (the page has several under way), waking a sleeping thread
// for each one is most of what a call costs the host. So a thread that has run such a call first
// waits actively, giving way to any other thread that wants the processor, for as long as the
// last two calls lay apart at most: the next call most likely finds it awake. One thread at a
// time waits so; calls made one by one never make a thread wait actively.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace wv {

class Workers {
public:
    struct Limits {
        size_t ready = 8;                          // threads that stay ready for the next call, at most
        std::chrono::milliseconds linger{30'000};  // how long a ready thread waits for one before it ends
        std::chrono::microseconds active{150};     // calls this close together make a thread wait actively,
                                                   // this long
    };
    // What the pool has done so far, and the threads it has now.
    struct Counts {
        size_t started = 0;      // threads started
        size_t handed = 0;       // calls handed to a ready thread
        size_t awake = 0;        // of them, taken by a thread that was waiting actively (no wake-up)
        size_t activeWaits = 0;  // times a thread waited actively
        size_t threads = 0;      // threads alive
        size_t ready = 0;        // of them, waiting for a call
        size_t active = 0;       // of those, waiting actively
    };

    Workers();
    explicit Workers(Limits limits);
    // Waits for the calls under way and ends the ready threads; every thread of the pool has left
    // it when this returns.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `call` on a thread of its own and returns at once. What the call holds is released as
    // soon as it has run, not when its thread ends.
    void run(std::function<void()> call);

    Counts counts() const;

    // The pool of the page calls: shared by every bridge and never destroyed, since ready threads
    // may outlive any window.
    static Workers& shared();

private:
    struct Call {
        std::function<void()> fn;
        bool close;  // it came close after the call before it
    };

    // A thread's life: `call`, then the calls handed to it while it stays ready. `close`: the call
    // came close after the one before it.
    void serve(std::function<void()> call, bool close);
    // The active wait (lock held on entry and on return, free meanwhile). True when a call came.
    bool awaitActively(std::unique_lock<std::mutex>& lock);

    const Limits limits_;
    mutable std::mutex m_;
    std::condition_variable cv_;      // a call was handed over, or the pool ends
    std::condition_variable ended_;   // the last thread has left
    std::deque<Call> calls_;          // handed over, not yet taken
    std::atomic<size_t> queued_ = 0;  // calls_.size(), for the actively waiting thread
    std::chrono::steady_clock::time_point lastCall_;
    std::atomic<bool> stopping_ = false;  // the pool ends (also read by the actively waiting thread)
    Counts counts_;
};

}  // namespace wv
