#include "wv/webview.h"

#include <thread>

#include "wv/script.h"

namespace wv {

namespace {

// One of several scripts that reach the browser as one evaluation: an exception stays in its block.
constexpr std::string_view kGuardedScript = R"js(try {
@SCRIPT@
} catch (e) {}
)js";

}  // namespace

void WebView::dispatch(std::function<void()> fn) {
    queue(Task{false, {}, std::move(fn)});
}

void WebView::dispatchScript(std::string js, std::function<void()> ran) {
    queue(Task{true, std::move(js), std::move(ran)});
}

// The wake-up goes out under the lock: once the main thread has run the work, the caller no
// longer touches the window, which may then go at any moment. While the main thread waits in
// awaitQueued it takes the work itself, and no wake-up is sent.
void WebView::queue(Task task) {
    std::lock_guard lock(queueLock_);
    bool first = queue_.empty();
    queue_.push_back(std::move(task));
    queued_.store(true, std::memory_order_release);
    if (!awaiting_) wake(first);
}

// Taking the queue also ends a wait in awaitQueued: work queued after this wakes the loop again.
std::vector<WebView::Task> WebView::take() {
    std::lock_guard lock(queueLock_);
    awaiting_ = false;
    queued_.store(false, std::memory_order_relaxed);
    return std::exchange(queue_, {});
}

void WebView::runQueued() {
    auto tasks = take();
    runTasks(tasks);
}

void WebView::awaitQueued(std::chrono::microseconds limit) {
    {
        std::lock_guard lock(queueLock_);
        awaiting_ = true;
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    auto tasks = take();
    runTasks(tasks);
}

// Work left when the window is gone is not run.
void WebView::runTasks(std::vector<Task>& tasks) {
    // Scripts in a row go to the browser at once: one evaluation instead of several, each of
    // which is a message to the page's process.
    size_t from = 0;  // the first script of the row not yet handed over
    auto flush = [&](size_t to) {
        if (to - from == 1) {
            eval(tasks[from].js);
        } else if (to > from) {
            std::string all;
            for (size_t i = from; i < to; ++i) all += fillScript(kGuardedScript, {{"@SCRIPT@", tasks[i].js}});
            eval(all);
        }
        for (size_t i = from; i < to; ++i)
            if (tasks[i].fn) tasks[i].fn();
        from = to;
    };
    // Every piece of work may close the window: each is run only after a look.
    if (gone()) return;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].script) continue;
        flush(i);
        if (gone()) return;
        tasks[i].fn();
        from = i + 1;
        if (gone()) return;
    }
    flush(tasks.size());
}

bool withinOrigin(std::string_view uri, std::string_view origin) {
    return uri == origin || (uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/');
}

}  // namespace wv
