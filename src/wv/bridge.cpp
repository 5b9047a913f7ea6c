#include "wv/bridge.h"

#include <thread>

#include "base/log.h"
#include "wv/webview.h"

namespace wv {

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
    std::thread([this, id = std::to_string(decoded->id), msg = std::move(*decoded)] { reply(id, msg); }).detach();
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
