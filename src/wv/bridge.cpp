#include "wv/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/log.h"
#include "wv/webview.h"

namespace wv {

namespace {

// Runs every call on a thread of its own, at once: a thread that is waiting for work when there
// is one, else a new one. A call never waits for another to finish. Starting a thread costs
// several times what waking a waiting one does, so a thread that has run its call waits a while
// for the next one; a few stay ready, the rest end.
class Workers {
public:
    void run(std::function<void()> call) {
        bool handed = false;
        {
            std::lock_guard lock(m_);
            // Only a thread that is waiting and not yet promised to an earlier call may take it.
            if (waiting_ > calls_.size()) {
                calls_.push_back(std::move(call));
                handed = true;
            }
        }
        // Woken after the lock is free, the thread does not at once wait for it again.
        if (handed) {
            cv_.notify_one();
            return;
        }
        std::thread([this, call = std::move(call)]() mutable {
            call();
            call = nullptr;  // what the call holds goes now, not when the thread ends
            wait();
        }).detach();
    }

private:
    static constexpr size_t kMaxWaiting = 8;
    static constexpr std::chrono::seconds kLinger{30};

    void wait() {
        std::unique_lock lock(m_);
        while (waiting_ < kMaxWaiting) {
            ++waiting_;
            bool got = cv_.wait_for(lock, kLinger, [&] { return !calls_.empty(); });
            --waiting_;
            if (!got) return;
            auto call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            call();
            call = nullptr;
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> calls_;  // handed over, not yet taken
    size_t waiting_ = 0;                       // threads waiting for a call
};

// Shared by every bridge and never destroyed: waiting threads may outlive any window.
Workers& workers() {
    static Workers* w = new Workers;
    return *w;
}

}  // namespace

std::string jsString(std::string_view s) { return json::quoteString(s); }

std::string Bridge::bindScript(std::string_view name) {
    return "(function() { var name = " + jsString(name) + ";" +
           "\n\t\tvar RPC = window._rpc = (window._rpc || {nextSeq: 1});\n\t\twindow[name] = function() {\n\t\t  var "
           "seq = RPC.nextSeq++;\n\t\t  var promise = new Promise(function(resolve, reject) {\n\t\t\tRPC[seq] = "
           "{\n\t\t\t  resolve: resolve,\n\t\t\t  reject: reject,\n\t\t\t};\n\t\t  });\n\t\t  "
           "window.external.invoke(JSON.stringify({\n\t\t\tid: seq,\n\t\t\tmethod: name,\n\t\t\tparams: "
           "Array.prototype.slice.call(arguments),\n\t\t  }));\n\t\t  return promise;\n\t\t}\n\t})()";
}

base::Status Bridge::bindRaw(std::string name, Binding binding) {
    {
        std::lock_guard lock(m_);
        bindings_[name] = std::make_shared<Binding>(std::move(binding));
    }
    view_.init(bindScript(name));
    return {};
}

// How a finished call's reply reaches the main thread. A call made while no other is unsettled
// lets the main thread stay a moment for its reply: most page functions answer within
// microseconds, and taking the reply at once saves two wake-ups (the main loop's and the engine's
// own) per call. A reply that comes later, or while other calls are unsettled, is queued to the
// main thread as always, so replies keep the order in which the calls finished.
struct Bridge::Handoff {
    static constexpr std::chrono::microseconds kStay{150};
    static constexpr std::chrono::microseconds kBurst{50};
    enum State { waiting, taken, queued };
    std::atomic<int> state{waiting};
    std::string script;  // written by the worker before it hands over
};

void Bridge::onMessage(std::string_view message) {
    auto decoded = json::decode<RpcMessage>(message);
    if (!decoded) {
        base::logf("invalid RPC message: %v", decoded.error());
        return;
    }
    // A call that comes right after the last reply ran was already waiting behind it (the page
    // made several at once): the main thread has more to do than wait for this one.
    auto now = std::chrono::steady_clock::now();
    bool alone = unsettled_++ == 0 && now - lastSettled_ > Handoff::kBurst;
    auto h = std::make_shared<Handoff>();
    if (!alone) h->state = Handoff::queued;
    // Every call gets a worker of its own: page functions may block for minutes.
    workers().run([this, h, id = std::to_string(decoded->id), msg = std::move(*decoded)] {
        std::string script = replyScript(id, call(msg));
        if (h->state.load(std::memory_order_acquire) == Handoff::waiting) {
            h->script = std::move(script);
            int expected = Handoff::waiting;
            if (h->state.compare_exchange_strong(expected, Handoff::taken, std::memory_order_acq_rel)) return;
            script = std::move(h->script);
        }
        view_.dispatch([this, script = std::move(script)] { settle(script); });
    });
    if (!alone) return;

    auto until = now + Handoff::kStay;
    while (h->state.load(std::memory_order_acquire) == Handoff::waiting && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    int expected = Handoff::waiting;
    if (h->state.compare_exchange_strong(expected, Handoff::queued, std::memory_order_acq_rel)) return;
    settle(h->script);
}

void Bridge::settle(const std::string& script) {
    --unsettled_;
    view_.eval(script);
    lastSettled_ = std::chrono::steady_clock::now();
}

base::Result<std::string> Bridge::call(const RpcMessage& message) {
    std::shared_ptr<Binding> binding;
    {
        std::lock_guard lock(m_);
        auto it = bindings_.find(message.method);
        if (it == bindings_.end()) return std::string("null");
        binding = it->second;
    }
    return (*binding)(message.params);
}

std::string Bridge::replyScript(const std::string& id, const base::Result<std::string>& result) {
    return result ? "window._rpc[" + id + "].resolve(" + *result + "); window._rpc[" + id + "] = undefined"
                  : "window._rpc[" + id + "].reject(" + jsString(result.error().message()) + "); window._rpc[" +
                        id + "] = undefined";
}

}  // namespace wv
