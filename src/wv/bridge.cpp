#include "wv/bridge.h"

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
        {
            std::lock_guard lock(m_);
            // Only a thread that is waiting and not yet promised to an earlier call may take it.
            if (waiting_ > calls_.size()) {
                calls_.push_back(std::move(call));
                cv_.notify_one();
                return;
            }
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

void Bridge::onMessage(std::string_view message) {
    auto decoded = json::decode<RpcMessage>(message);
    if (!decoded) {
        base::logf("invalid RPC message: %v", decoded.error());
        return;
    }
    // Every call gets a worker of its own: page functions may block for minutes.
    workers().run([this, id = std::to_string(decoded->id), msg = std::move(*decoded)] { reply(id, msg); });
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

void Bridge::reply(const std::string& id, const RpcMessage& message) {
    auto result = call(message);
    std::string script = result ? "window._rpc[" + id + "].resolve(" + *result + "); window._rpc[" + id + "] = undefined"
                                : "window._rpc[" + id + "].reject(" + jsString(result.error().message()) +
                                      "); window._rpc[" + id + "] = undefined";
    view_.dispatch([this, script = std::move(script)] { view_.eval(script); });
}

}  // namespace wv
