#include "instance.h"

#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/httpserver.h"
#include "base/log.h"
#include "files.h"
#include "i18n.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace instance {

namespace {

struct CommandRequest {
    std::string cmd;
    std::string token;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("cmd", &CommandRequest::cmd), base::json::field("token", &CommandRequest::token)};
    }
};

}  // namespace

std::string mutexName(std::string_view root) {
    auto digest = base::crypto::sha256(normalizeRoot(root));
    return "Global\\Tessary.Nesting." + base::crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

base::Status serveCommands(const DataRoot& root, std::function<void(std::string)> handler) {
    auto server = TRY(base::http::Server::listen("127.0.0.1", 0));
    auto random = TRY(base::crypto::randomBytes(16));

    ShellInfo info{server->port(), base::crypto::hex(random), currentSession(), static_cast<int64_t>(getpid())};
    TRY(files::ensureShared(root.dir()));
    TRY(base::fs::makeDirs(root.nesting()));
    TRY(base::fs::writeAtomic(root.instanceFile(), TRY(base::json::encode(info))));

    std::string token = info.token;
    server->handle("/cmd", [token, handler = std::move(handler)](const base::http::ServerRequest& req) {
        base::http::ServerResponse refuse{403, {{"Content-Type", "text/plain; charset=utf-8"}}, "no\n"};
        if (req.method != "POST") return refuse;
        CommandRequest cmd;
        // The first JSON value of the body; what follows it does not matter.
        if (!base::json::decodeFirst(req.body, cmd)) return refuse;
        if (cmd.token.empty() || cmd.token != token) return refuse;
        handler(cmd.cmd);
        return base::http::ServerResponse{200, {}, "ok"};
    });
    server->start();
    // The channel serves for the rest of the process's life.
    (void)server.release();
    return {};
}

base::Status forward(const DataRoot& root, std::string_view command, ForwardTiming timing) {
    std::string path = root.instanceFile();
    ShellInfo info;
    base::Error last("");
    bool found = false;
    for (int i = 0; i < timing.tries && !found; ++i) {
        auto text = base::fs::readFile(path, DataRoot::kFileLimit);
        if (text) {
            ShellInfo candidate;
            auto st = base::json::decodeInto(*text, candidate);
            if (st && candidate.port != 0) {
                info = candidate;
                found = true;
                break;
            }
            last = st ? base::Error("port 0") : st.error();
        } else {
            last = text.error();
        }
        std::this_thread::sleep_for(timing.wait);
    }
    if (!found) return base::fail(i18n::errorf("inst_not_found", path, last));
    if (info.session != currentSession()) return base::fail(i18n::errorf("inst_other_user"));

    base::http::Request req;
    req.method = "POST";
    req.url = base::format("http://127.0.0.1:%d/cmd", info.port);
    req.headers = {{"Content-Type", "application/json"}};
    auto body = TRY(base::json::encode(CommandRequest{std::string(command), info.token}));
    req.body = body;
    req.limit = timing.limit;
    req.direct = true;
    auto resp = base::http::send(req);
    if (!resp) return base::fail(i18n::errorf("inst_no_answer", resp.error()));
    if (resp->status != 200) return base::fail(i18n::errorf("inst_refused", resp->status));
    return {};
}

}  // namespace instance
