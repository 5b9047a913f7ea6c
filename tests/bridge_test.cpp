// The script bridge on a host without a window: how calls are run and answered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

// A host whose main thread is the test's: queued work waits until `evaluated` runs it, and the
// scripts it evaluates are collected.
class QueueView final : public wv::WebView {
public:
    void destroy() override {}
    void eval(std::string_view js) override { scripts_.emplace_back(js); }
    void init(std::string_view) override {}
    void navigate(std::string_view) override {}
    void run() override {}
    void* window() override { return nullptr; }

    // Runs what is queued until the evaluated scripts hold `n` replies or `limit` has passed, and
    // hands the scripts over.
    std::vector<std::string> evaluated(size_t n, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (replies() < n) {
            {
                std::unique_lock lock(m_);
                if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) break;
                woken_ = false;
            }
            runQueued();
        }
        return std::exchange(scripts_, {});
    }
    // Runs what is queued now.
    void runNow() { runQueued(); }
    const std::vector<std::string>& scripts() const { return scripts_; }
    bool closed = false;  // the window is gone

private:
    bool gone() const override { return closed; }
    void wake(bool) override {
        std::lock_guard lock(m_);
        woken_ = true;
        cv_.notify_all();
    }
    size_t replies() const {
        size_t n = 0;
        for (const auto& s : scripts_)
            for (size_t at = s.find("] = undefined"); at != std::string::npos; at = s.find("] = undefined", at + 1))
                ++n;
        return n;
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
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
        std::string scripts;
        for (const auto& s : view.evaluated(kCalls)) scripts += s;
        for (int i = 0; i < kCalls; ++i) {
            std::string id = std::to_string(round * 100 + i);
            std::string want = "window._rpc[" + id + "].resolve(true); window._rpc[" + id + "] = undefined";
            EXPECT_NE(scripts.find(want), std::string::npos) << want;
        }
    }
}

// Queued scripts in a row reach the browser as one evaluation, each guarded on its own, and keep
// their place among queued functions; what runs after a script runs once it was handed over.
TEST(MainQueue, ScriptsInARowAreEvaluatedTogetherInQueueOrder) {
    QueueView view;
    std::vector<std::string> steps;
    auto step = [&](std::string what) {
        return [&, what] { steps.push_back(what + " after " + std::to_string(view.scripts().size()) + " evals"); };
    };
    view.dispatchScript("a()", step("ran a"));
    view.dispatchScript("b()");
    view.dispatchScript("c()", step("ran c"));
    view.dispatch(step("function"));
    view.dispatchScript("d()", step("ran d"));
    view.dispatch(step("last"));
    view.runNow();

    EXPECT_EQ(view.scripts(),
              (std::vector<std::string>{
                  "try {\na()\n} catch (e) {}\ntry {\nb()\n} catch (e) {}\ntry {\nc()\n} catch (e) {}\n", "d()"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"ran a after 1 evals", "ran c after 1 evals", "function after 1 evals",
                                               "ran d after 2 evals", "last after 2 evals"}));
}

// Work queued behind a function that closes the window is left, scripts as well as functions.
TEST(MainQueue, NothingRunsOnceTheWindowIsGone) {
    QueueView view;
    std::vector<std::string> ran;
    view.dispatchScript("a()", [&] { ran.push_back("a"); });
    view.dispatch([&] {
        ran.push_back("close");
        view.closed = true;
    });
    view.dispatchScript("b()", [&] { ran.push_back("b"); });
    view.dispatch([&] { ran.push_back("after"); });
    view.runNow();

    EXPECT_EQ(view.scripts(), std::vector<std::string>{"a()"});
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "close"}));
}

}  // namespace
