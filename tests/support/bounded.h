// Calls that may hang or eat memory without end when the code under test is wrong (reading a pipe
// or a device): they run on a thread of their own, bounded in time and, on Linux, in memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace testsupport {

// Caps the process's address space at 2 GiB above what it uses now, so that a read that never ends
// fails with an allocation error instead of taking the machine's memory.
inline void capMemory() {
#ifndef _WIN32
    unsigned long long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{2} << 30);
    struct rlimit now {};
    if (getrlimit(RLIMIT_AS, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > cap)) {
        now.rlim_cur = cap;
        setrlimit(RLIMIT_AS, &now);
    }
#endif
}

// The result of `f()`, which must come within `limit`. A call that is still running then cannot be
// taken back: the test fails and the process ends at once, so that the hang holds up nothing else.
template <class F>
auto within(std::chrono::milliseconds limit, const std::string& what, F f) -> decltype(f()) {
    capMemory();
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> done = promise->get_future();
    std::thread([promise, f = std::move(f)]() mutable { promise->set_value(f()); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << ": still running after " << limit.count() << " ms";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

}  // namespace testsupport
