#include "base/gtkmain.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base::gtk {

namespace {

enum State { unknown, ready, noDisplay };
std::atomic<int> state{unknown};
std::once_flag initOnce;

// Work asked for by another thread; it lives on that thread's stack until `done`.
struct Request {
    const std::function<void()>& fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

gboolean runRequested(gpointer data) {
    auto* r = static_cast<Request*>(data);
    r->fn();
    // Notified under the lock: the waiter cannot return (and take the request with it) before
    // the notification is through.
    std::lock_guard lock(r->m);
    r->done = true;
    r->cv.notify_one();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool init() {
    std::call_once(initOnce, [] { state = gtk_init_check(nullptr, nullptr) ? ready : noDisplay; });
    return state == ready;
}

bool unavailable() { return state == noDisplay; }

bool onMainThread() { return gettid() == getpid() || g_main_context_is_owner(g_main_context_default()); }

void runOnMainThread(const std::function<void()>& fn) {
    if (onMainThread()) {
        fn();
        return;
    }
    // An idle source always runs on the thread of the default main loop (g_main_context_invoke
    // would run `fn` right here when no loop is running yet, outside the GTK thread).
    Request request{fn};
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runRequested, &request, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    std::unique_lock lock(request.m);
    request.cv.wait(lock, [&] { return request.done; });
}

}  // namespace base::gtk
