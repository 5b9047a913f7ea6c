#include "wv/workers.h"

#include <thread>
#include <utility>

namespace wv {

using Clock = std::chrono::steady_clock;

Workers::Workers() : Workers(Limits{}) {}

Workers::Workers(Limits limits) : limits_(limits) {}

Workers::~Workers() {
    std::unique_lock lock(m_);
    stopping_ = true;
    cv_.notify_all();
    ended_.wait(lock, [&] { return counts_.threads == 0; });
}

void Workers::run(std::function<void()> call) {
    bool handed = false, wake = false, close;
    {
        std::lock_guard lock(m_);
        auto now = Clock::now();
        close = now - lastCall_ < limits_.active;
        lastCall_ = now;
        // Only a thread that is waiting and not yet promised to an earlier call may take it.
        handed = counts_.ready > calls_.size();
        if (handed) {
            calls_.push_back({std::move(call), close});
            queued_.store(calls_.size(), std::memory_order_release);
            ++counts_.handed;
            wake = calls_.size() > counts_.active;  // an actively waiting thread sees it unwoken
        } else {
            ++counts_.started;
            ++counts_.threads;
        }
    }
    // Woken after the lock is free, the thread does not at once wait for it again.
    if (handed) {
        if (wake) cv_.notify_one();
        return;
    }
    try {
        std::thread([this, call = std::move(call), close]() mutable { serve(std::move(call), close); }).detach();
    } catch (...) {
        std::lock_guard lock(m_);
        --counts_.started;
        if (--counts_.threads == 0) ended_.notify_all();
        throw;
    }
}

void Workers::serve(std::function<void()> call, bool close) {
    call();
    call = nullptr;
    std::unique_lock lock(m_);
    while (!stopping_ && counts_.ready < limits_.ready) {
        ++counts_.ready;
        bool awake = close && calls_.empty() && counts_.active == 0 && awaitActively(lock);
        bool got = cv_.wait_for(lock, limits_.linger, [&] { return stopping_ || !calls_.empty(); });
        --counts_.ready;
        // A call handed over before the pool began to end is still run.
        if (!got || calls_.empty()) break;
        Call next = std::move(calls_.front());
        calls_.pop_front();
        queued_.store(calls_.size(), std::memory_order_relaxed);
        if (awake) ++counts_.awake;
        lock.unlock();
        next.fn();
        next.fn = nullptr;
        close = next.close;
        lock.lock();
    }
    // The thread's last touch of the pool: once it is counted out, the pool may go.
    if (--counts_.threads == 0) ended_.notify_all();
}

bool Workers::awaitActively(std::unique_lock<std::mutex>& lock) {
    ++counts_.active;
    ++counts_.activeWaits;
    lock.unlock();
    bool came = false;
    for (auto until = Clock::now() + limits_.active; !stopping_.load(std::memory_order_relaxed);) {
        came = queued_.load(std::memory_order_acquire) != 0;
        if (came || Clock::now() >= until) break;
        std::this_thread::yield();
    }
    lock.lock();
    --counts_.active;
    return came && !calls_.empty();
}

Workers::Counts Workers::counts() const {
    std::lock_guard lock(m_);
    return counts_;
}

Workers& Workers::shared() {
    static Workers* pool = new Workers;
    return *pool;
}

}  // namespace wv
