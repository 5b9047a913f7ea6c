// The local stand-in for the nesting cloud and its two neighbouring services, on loopback: the demo
// page under /ui/ and the endpoints the shell calls. For trying the program by hand and for the
// end-to-end tests.
//
//   devcloud [--port N] [--ui DIR] [--url-file FILE] [--no-open-new] [--key KEY] [--scenario FILE]
//
// --scenario names a JSON list of page calls, [{"name": "shellInfo", "args": []}, ...], that the
// demo page makes one after another once it has loaded, reporting each result to /dev/events
// ("result NAME JSON" or "error NAME TEXT"), then "scenario done".
//
// --no-open-new serves the demo page without its openNew function, as an older page would be.
// --key sets the one API key that GET /api/key-info accepts (default "demo-key-0001"); any other
// key is answered 401.
//
// Endpoints can be told to misbehave, for tests and for trying failures by hand:
//
//   POST /dev/misbehave {"path": "/api/key-info", "mode": "slow", "seconds": 30}
//
// mode "slow" waits `seconds` (default 30) before answering as usual, "500" answers 500 with an
// error body, "notjson" answers 200 with a body that is not JSON, "off" restores the endpoint.
// `path` is the request path exactly; the setting holds until it is changed.
//
// Prints its base URL ("devcloud: http://127.0.0.1:PORT") once it listens, and writes it to
// --url-file when given. Serves until it is stopped.
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/httpserver.h"
#include "base/json.h"
#include "files.h"

#ifndef DEVCLOUD_UI_DIR
#define DEVCLOUD_UI_DIR "ui"
#endif

namespace {

std::string contentType(std::string_view path) {
    static const std::map<std::string_view, std::string_view> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
        {".svg", "image/svg+xml"},             {".json", "application/json"},
    };
    size_t dot = path.rfind('.');
    if (dot != std::string_view::npos)
        if (auto it = types.find(path.substr(dot)); it != types.end()) return std::string(it->second);
    return "application/octet-stream";
}

// The demo page: files of the ui folder under /ui/.
http::ServerResponse servePage(const std::string& uiDir, const http::ServerRequest& req) {
    std::string rel = req.path.substr(std::string_view("/ui/").size());
    if (rel.empty()) rel = "index.html";
    auto data = base::fs::readFile(base::fs::utf8(base::fs::path(uiDir) / base::fs::path(rel)));
    if (!data) return http::ServerResponse::text(404, "404 page not found\n");
    return http::ServerResponse{200, {{"Content-Type", contentType(rel)}, {"Cache-Control", "no-store"}}, *data};
}

http::ServerResponse jsonAnswer(int status, const std::string& body) {
    return http::ServerResponse{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, body};
}

// The cloud's error body.
http::ServerResponse errorAnswer(int status, std::string_view code, std::string_view message) {
    return jsonAnswer(status, "{\"error\":{\"code\":" + json::quoteString(code) +
                                  ",\"message\":" + json::quoteString(message) + "}}");
}

// What an endpoint does instead of its work (POST /dev/misbehave).
struct Misbehave {
    std::string path;
    std::string mode;
    int64_t seconds = 30;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("path", &Misbehave::path), json::field("mode", &Misbehave::mode),
                          json::field("seconds", &Misbehave::seconds)};
    }
};

class Misbehaviour {
public:
    http::ServerResponse control(const http::ServerRequest& req) {
        if (req.method != "POST") return http::ServerResponse::text(405, "POST a setting\n");
        auto m = json::decode<Misbehave>(req.body);
        if (!m) return http::ServerResponse::text(400, "bad setting: " + m.error().message() + "\n");
        if (m->path.empty() || m->path[0] != '/') return http::ServerResponse::text(400, "path must start with /\n");
        if (m->mode != "slow" && m->mode != "500" && m->mode != "notjson" && m->mode != "off")
            return http::ServerResponse::text(400, "mode must be slow, 500, notjson or off\n");
        if (m->seconds < 0 || m->seconds > 3600)
            return http::ServerResponse::text(400, "seconds must be between 0 and 3600\n");
        std::lock_guard lock(mu_);
        if (m->mode == "off") settings_.erase(m->path);
        else settings_[m->path] = *m;
        std::printf("devcloud: %s now %s\n", m->path.c_str(), m->mode.c_str());
        std::fflush(stdout);
        return http::ServerResponse::text(200, "ok\n");
    }

    // The handler, with whatever misbehaviour is set for the request's path.
    http::Handler wrap(http::Handler h) {
        return [this, h = std::move(h)](const http::ServerRequest& req) {
            std::optional<Misbehave> m;
            {
                std::lock_guard lock(mu_);
                if (auto it = settings_.find(req.path); it != settings_.end()) m = it->second;
            }
            if (m && m->mode == "500") return errorAnswer(500, "dev_broken", "The local cloud was told to fail");
            if (m && m->mode == "notjson")
                return http::ServerResponse{200, {{"Content-Type", "text/html"}}, "<html><body>not json</body></html>"};
            if (m && m->mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(m->seconds));
            return h(req);
        };
    }

private:
    std::mutex mu_;
    std::map<std::string, Misbehave> settings_;
};

// GET /api/key-info of the export service: the demo key belongs to a demo workshop.
http::ServerResponse keyInfo(const std::string& demoKey, const http::ServerRequest& req) {
    if (req.method != "GET") return errorAnswer(405, "method", "Use GET");
    if (req.header("X-API-Key") != demoKey) return errorAnswer(401, "invalid_key", "Unknown API key");
    return jsonAnswer(200, R"({"name":"Demo Workshop","level":"pro","nest":true})");
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    std::string uiDir = DEVCLOUD_UI_DIR;
    std::string urlFile;
    bool openNew = true;
    std::string scenarioFile;
    std::string demoKey = "demo-key-0001";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devcloud: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") port = static_cast<uint16_t>(std::stoi(value()));
        else if (a == "--ui") uiDir = value();
        else if (a == "--url-file") urlFile = value();
        else if (a == "--no-open-new") openNew = false;
        else if (a == "--key") demoKey = value();
        else if (a == "--scenario") scenarioFile = value();
        else {
            std::fprintf(stderr, "usage: devcloud [--port N] [--ui DIR] [--url-file FILE] [--no-open-new] [--key KEY] [--scenario FILE]\n");
            return 2;
        }
    }

    auto server = http::Server::listen("127.0.0.1", port);
    if (!server) {
        std::fprintf(stderr, "devcloud: %s\n", server.error().message().c_str());
        return 1;
    }
    (*server)->handle("/ui/", [uiDir](const http::ServerRequest& req) { return servePage(uiDir, req); });
    std::string scenario = "[]";
    if (!scenarioFile.empty()) {
        auto text = base::fs::readFile(scenarioFile);
        if (!text) {
            std::fprintf(stderr, "devcloud: %s\n", text.error().message().c_str());
            return 1;
        }
        scenario = *text;
    }
    (*server)->handle("/dev/scenario", [scenario](const http::ServerRequest&) {
        return http::ServerResponse{200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, scenario};
    });
    // How the demo page behaves, read by the page before its own script.
    (*server)->handle("/dev/config.js", [openNew](const http::ServerRequest&) {
        std::string js = std::string("window.devcloud = {\"openNew\": ") + (openNew ? "true" : "false") + "};\n";
        return http::ServerResponse{200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}}, js};
    });
    // What the demo page reports (loads, openNew calls), one line each, for tests and for a look.
    auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    (*server)->handle("/dev/events", [events](const http::ServerRequest& req) {
        std::lock_guard lock(events->first);
        if (req.method == "POST") {
            events->second.push_back(req.body);
            std::printf("devcloud: page: %s\n", req.body.c_str());
            std::fflush(stdout);
            return http::ServerResponse::text(200, "ok\n");
        }
        std::string all;
        for (const auto& e : events->second) all += e + "\n";
        return http::ServerResponse::text(200, all);
    });
    // Endpoints registered through `misbehaviour.wrap` obey POST /dev/misbehave.
    auto misbehaviour = std::make_shared<Misbehaviour>();
    (*server)->handle("/dev/misbehave",
                      [misbehaviour](const http::ServerRequest& req) { return misbehaviour->control(req); });
    (*server)->handle("/api/key-info", misbehaviour->wrap([demoKey](const http::ServerRequest& req) {
        return keyInfo(demoKey, req);
    }));
    (*server)->handle("/", [](const http::ServerRequest& req) {
        if (req.path != "/") return http::ServerResponse::text(404, "404 page not found\n");
        return http::ServerResponse{302, {{"Location", "/ui/"}}, ""};
    });
    (*server)->start();

    std::string url = "http://127.0.0.1:" + std::to_string((*server)->port());
    if (!urlFile.empty()) {
        if (auto st = files::writeAtomic(urlFile, url + "\n"); !st) {
            std::fprintf(stderr, "devcloud: %s\n", st.error().message().c_str());
            return 1;
        }
    }
    std::printf("devcloud: %s\n", url.c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
