// The script bridge on a host without a window: how calls are run and answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "wv/bridge.h"
#include "wv/webview.h"

namespace {

using namespace std::chrono_literals;

// A host whose main thread is the test's: dispatched functions wait until `replies` runs them,
// and the scripts they evaluate are collected.
class QueueView final : public wv::WebView {
public:
    void destroy() override {}
    void dispatch(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    void eval(std::string_view js) override { scripts_.emplace_back(js); }
    void init(std::string_view) override {}
    void navigate(std::string_view) override {}
    void run() override {}
    void* window() override { return nullptr; }

    // Runs what is queued until `n` scripts have been evaluated or `limit` has passed, and hands
    // them over.
    std::vector<std::string> replies(size_t n, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (scripts_.size() < n) {
            std::function<void()> fn;
            {
                std::unique_lock lock(m_);
                if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) break;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
        return std::exchange(scripts_, {});
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::string> scripts_;
};

// Every call runs at once on a worker of its own, also when the threads of earlier calls are
// still about: calls that each wait until all of their round have started all succeed. A call
// left waiting for a busy worker would keep its whole round from meeting.
TEST(Bridge, EveryCallRunsAtOnceOnAWorkerOfItsOwn) {
    constexpr int kCalls = 12;
    QueueView view;
    wv::Bridge bridge(view);
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    ASSERT_TRUE(bridge.bind("meet", [&](int round) {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        return cv.wait_for(lock, 10s, [&] { return started >= round * kCalls; });
    }));

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(base::format("round %d", round));
        for (int i = 0; i < kCalls; ++i)
            bridge.onMessage(base::format(R"({"id":%d,"method":"meet","params":[%d]})", round * 100 + i, round));
        auto scripts = view.replies(kCalls);
        ASSERT_EQ(scripts.size(), static_cast<size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) {
            std::string id = std::to_string(round * 100 + i);
            std::string want = "window._rpc[" + id + "].resolve(true); window._rpc[" + id + "] = undefined";
            EXPECT_NE(std::find(scripts.begin(), scripts.end(), want), scripts.end()) << want;
        }
    }
}

}  // namespace
