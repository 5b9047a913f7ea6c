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
//
// While calls come close together (the page has several under way), waking a sleeping thread
// for each one is most of what a call costs the host. So a thread that has run such a call first
// waits actively, giving way to any other thread that wants the processor, for as long as the
// last two calls lay apart at most: the next call most likely finds it awake. One thread at a
// time waits so; calls made one by one never make a thread wait actively.
class Workers {
public:
    void run(std::function<void()> call) {
        bool handed = false, wake = false, close;
        {
            std::lock_guard lock(m_);
            auto now = std::chrono::steady_clock::now();
            close = now - lastCall_ < kActive;
            lastCall_ = now;
            // Only a thread that is waiting and not yet promised to an earlier call may take it.
            if (waiting_ > calls_.size()) {
                calls_.push_back({std::move(call), close});
                queued_.store(calls_.size(), std::memory_order_release);
                handed = true;
                wake = calls_.size() > active_;  // an actively waiting thread sees it unwoken
            }
        }
        // Woken after the lock is free, the thread does not at once wait for it again.
        if (handed) {
            if (wake) cv_.notify_one();
            return;
        }
        std::thread([this, call = std::move(call), close]() mutable {
            call();
            call = nullptr;  // what the call holds goes now, not when the thread ends
            wait(close);
        }).detach();
    }

private:
    static constexpr size_t kMaxWaiting = 8;
    static constexpr std::chrono::seconds kLinger{30};
    static constexpr std::chrono::microseconds kActive{150};

    struct Call {
        std::function<void()> fn;
        bool close;  // it came close after the call before it
    };

    // `close`: the call this thread has just run came close after the one before it.
    void wait(bool close) {
        std::unique_lock lock(m_);
        while (waiting_ < kMaxWaiting) {
            ++waiting_;
            if (close && calls_.empty() && active_ == 0) {
                ++active_;
                lock.unlock();
                auto until = std::chrono::steady_clock::now() + kActive;
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                --active_;
            }
            bool got = cv_.wait_for(lock, kLinger, [&] { return !calls_.empty(); });
            --waiting_;
            if (!got) return;
            Call call = std::move(calls_.front());
            calls_.pop_front();
            queued_.store(calls_.size(), std::memory_order_relaxed);
            lock.unlock();
            call.fn();
            call.fn = nullptr;
            close = call.close;
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Call> calls_;          // handed over, not yet taken
    std::atomic<size_t> queued_ = 0;  // calls_.size(), for the actively waiting thread
    size_t waiting_ = 0;              // threads waiting for a call, actively or asleep
    size_t active_ = 0;               // of them, waiting actively
    std::chrono::steady_clock::time_point lastCall_;
};

// Shared by every bridge and never destroyed: waiting threads may outlive any window.
Workers& workers() {
    static Workers* w = new Workers;
    return *w;
}

}  // namespace

std::string jsString(std::string_view s) {
    return base::json::quoteString(s);
}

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

void Bridge::onMessage(std::string_view message) {
    auto decoded = base::json::decode<RpcMessage>(message);
    if (!decoded) {
        base::logf("invalid RPC message: %v", decoded.error());
        return;
    }
    // A call that comes right after the last reply ran was already waiting behind it (the page
    // made several at once): the main thread has more to do than wait for this one.
    auto now = std::chrono::steady_clock::now();
    bool alone = unsettled_++ == 0 && now - lastSettled_ > kBurst;
    // Every call gets a worker of its own: page functions may block for minutes.
    workers().run([this, id = std::to_string(decoded->id), msg = std::move(*decoded)] {
        view_.dispatchScript(replyScript(id, call(msg)), [this] {
            --unsettled_;
            lastSettled_ = std::chrono::steady_clock::now();
        });
    });
    // Most page functions answer within microseconds: when no other call is under way, the main
    // thread stays a moment and takes the reply as it is queued, instead of sleeping and being
    // woken for it. With several calls under way it has their messages and replies to see to.
    if (alone) view_.awaitQueued(kStay);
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
                  : "window._rpc[" + id + "].reject(" + jsString(result.error().message()) + "); window._rpc[" + id +
                        "] = undefined";
}

}  // namespace wv
