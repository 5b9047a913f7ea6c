// The local stand-in for the nesting cloud and its two neighbouring services, on loopback: the demo
// page under /ui/ and the endpoints the shell calls. For trying the program by hand and for the
// end-to-end tests.
//
//   devcloud [--port N] [--ui DIR] [--url-file FILE] [--no-open-new] [--key KEY] [--scenario FILE]
//            [--data DIR] [--uploads FILE] [--release FILE] [--release-version V]
//
// --scenario names a JSON list of page calls, [{"name": "shellInfo", "args": []}, ...], that the
// demo page makes one after another once it has loaded, reporting each result to /dev/events
// ("result NAME JSON" or "error NAME TEXT"), then "scenario done".
//
// --no-open-new serves the demo page without its openNew function, as an older page would be.
// --key sets the one API key (default "demo-key-0001") that GET /api/key-info and every /v1/
// endpoint but GET /v1/shell accept; they answer 401 in the cloud's error form to any other key
// and to none.
//
// The nesting cloud's exchange (exchange.cpp):
//
//   GET  /v1/uploads/files                     the uploadable drawing files: --uploads FILE
//                                              (default uploads.json beside this source)
//   POST /v1/uploads                           multipart/form-data, the file part "file" (a zip)
//                                              then the field "name"; answers {"upload": ID} and
//                                              keeps <data>/uploads/ID.zip and ID.json
//   GET  /v1/jobs/JOB/export/MACHINE.zip       an export package made on the fly (packages.h)
//   GET  /v1/shell                             the current release: this build's own version
//                                              unless --release-version V announces another
//   GET  /downloads/ombrel-V                   the --release FILE announced as V
//
// The drawing service (drawings.cpp), with the same key in X-API-Key:
//
//   POST   /api/v1/qid/jobs                    a job archive (application/zip); answers 202 with
//                                              the job record; keeps <data>/qid/JOB.zip
//   GET    /api/v1/qid/jobs/JOB                the job one state further at each poll: queued,
//                                              reading, building, building, done with a result
//   DELETE /api/v1/qid/jobs/JOB                drops the job; <data>/qid/JOB.json says so
//   POST   /api/v1/qid/tables/check            a Table folder's manifest; asks for every .mdb
//                                              and every file at the folder's top
//
// --data DIR is where received uploads are kept (created); by default a new folder in the
// system's temporary folder, named on start.
//
// Endpoints can be told to misbehave, for tests and for trying failures by hand:
//
//   POST /dev/misbehave {"path": "/api/key-info", "mode": "slow", "seconds": 30}
//
// mode "slow" waits `seconds` (default 30) before answering as usual, "500" answers 500 with an
// error body, "notjson" answers 200 with a body that is not JSON, "off" restores the endpoint.
// `path` is the request path exactly; the setting holds until it is changed. On the path
// /api/v1/qid/jobs the modes "failed" (a detail text), "failed-units" (a detail object),
// "cancelled" (by the service) and "stall" (under way until dropped) say how the jobs made from
// then on end.
//
// Prints its base URL ("devcloud: http://127.0.0.1:PORT") once it listens, and writes it to
// --url-file when given. Serves until it is stopped.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/httpserver.h"
#include "base/json.h"
#include "devcloud.h"
#include "version.h"

#ifndef DEVCLOUD_UI_DIR
#define DEVCLOUD_UI_DIR "ui"
#endif
#ifndef DEVCLOUD_UPLOADS_FILE
#define DEVCLOUD_UPLOADS_FILE "uploads.json"
#endif

namespace devcloud {

base::http::ServerResponse jsonAnswer(int status, std::string body) {
    return base::http::ServerResponse{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

base::http::ServerResponse errorAnswer(int status, std::string_view code, std::string_view message) {
    return jsonAnswer(status, "{\"error\":{\"code\":" + base::json::quoteString(code) +
                                  ",\"message\":" + base::json::quoteString(message) + "}}");
}

base::http::ServerResponse Misbehaviour::control(const base::http::ServerRequest& req) {
    if (req.method != "POST") return base::http::ServerResponse::text(405, "POST a setting\n");
    auto m = base::json::decode<Misbehave>(req.body);
    if (!m) return base::http::ServerResponse::text(400, "bad setting: " + m.error().message() + "\n");
    if (m->path.empty() || m->path[0] != '/') return base::http::ServerResponse::text(400, "path must start with /\n");
    static const std::set<std::string, std::less<>> modes = {"slow",   "500",          "notjson", "off",
                                                             "failed", "failed-units", "stall",   "cancelled"};
    if (!modes.contains(m->mode))
        return base::http::ServerResponse::text(
            400, "mode must be slow, 500, notjson, failed, failed-units, stall, cancelled or off\n");
    if (m->seconds < 0 || m->seconds > 3600) return base::http::ServerResponse::text(400, "seconds must be between 0 and 3600\n");
    std::lock_guard lock(mu_);
    if (m->mode == "off") settings_.erase(m->path);
    else settings_[m->path] = *m;
    std::printf("devcloud: %s now %s\n", m->path.c_str(), m->mode.c_str());
    std::fflush(stdout);
    return base::http::ServerResponse::text(200, "ok\n");
}

std::optional<Misbehave> Misbehaviour::setting(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto it = settings_.find(path); it != settings_.end()) return it->second;
    return std::nullopt;
}

base::http::Handler Misbehaviour::wrap(base::http::Handler h) {
    return [this, h = std::move(h)](const base::http::ServerRequest& req) {
        std::optional<Misbehave> m = setting(req.path);
        if (m && m->mode == "500") return errorAnswer(500, "dev_broken", "The local cloud was told to fail");
        if (m && m->mode == "notjson")
            return base::http::ServerResponse{200, {{"Content-Type", "text/html"}}, "<html><body>not json</body></html>"};
        if (m && m->mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(m->seconds));
        return h(req);
    };
}

}  // namespace devcloud

namespace {

using devcloud::errorAnswer;
using devcloud::jsonAnswer;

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
base::http::ServerResponse servePage(const std::string& uiDir, const base::http::ServerRequest& req) {
    std::string rel = req.path.substr(std::string_view("/ui/").size());
    if (rel.empty()) rel = "index.html";
    auto data = base::fs::readFile(base::fs::utf8(base::fs::path(uiDir) / base::fs::path(rel)));
    if (!data) return base::http::ServerResponse::text(404, "404 page not found\n");
    return base::http::ServerResponse{200, {{"Content-Type", contentType(rel)}, {"Cache-Control", "no-store"}}, *data};
}

// GET /api/key-info of the export service: the demo key belongs to a demo workshop.
base::http::ServerResponse keyInfo(const std::string& demoKey, const base::http::ServerRequest& req) {
    if (req.method != "GET") return errorAnswer(405, "method", "Use GET");
    if (req.header("X-API-Key") != demoKey) return errorAnswer(401, "invalid_key", "Unknown API key");
    return jsonAnswer(200, R"({"name":"Demo Workshop","level":"pro","nest":true})");
}

// A new folder of our own in the system's temporary folder.
base::Result<std::string> newDataDir() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return base::fail("no temporary folder: " + ec.message());
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string random = TRY(base::crypto::randomBytes(6));
        auto dir = tmp / ("devcloud-" + base::crypto::hex(random));
        if (std::filesystem::create_directory(dir, ec)) return base::fs::utf8(dir);
        if (ec) return base::fail(base::fs::utf8(dir) + ": " + ec.message());
    }
    return base::fail("no free folder name in " + base::fs::utf8(tmp));
}

// The command line.
struct Options {
    uint16_t port = 0;
    std::string uiDir = DEVCLOUD_UI_DIR;
    std::string urlFile;
    bool openNew = true;
    std::string scenarioFile;
    std::string demoKey = "demo-key-0001";
    std::string dataDir;
    std::string uploadsFile = DEVCLOUD_UPLOADS_FILE;
    std::string releaseFile;
    std::string releaseVersion;
};

int usage() {
    std::fprintf(stderr,
                 "usage: devcloud [--port N] [--ui DIR] [--url-file FILE] [--no-open-new] [--key KEY] [--scenario FILE]\n"
                 "                [--data DIR] [--uploads FILE] [--release FILE] [--release-version V]\n");
    return 2;
}

int failed(const std::string& message) {
    std::fprintf(stderr, "devcloud: %s\n", message.c_str());
    return 1;
}

// Reads the command line into `o`; the exit code when it is wrong (after saying why).
std::optional<int> readOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devcloud: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            std::string v = value();
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.port);
            if (ec != std::errc() || end != v.data() + v.size()) return failed("--port takes a number from 0 to 65535");
        } else if (a == "--ui") o.uiDir = value();
        else if (a == "--url-file") o.urlFile = value();
        else if (a == "--no-open-new") o.openNew = false;
        else if (a == "--key") o.demoKey = value();
        else if (a == "--scenario") o.scenarioFile = value();
        else if (a == "--data") o.dataDir = value();
        else if (a == "--uploads") o.uploadsFile = value();
        else if (a == "--release") o.releaseFile = value();
        else if (a == "--release-version") o.releaseVersion = value();
        else return usage();
    }
    if (o.demoKey.empty()) return failed("--key must not be empty");
    if (!o.releaseFile.empty() && o.releaseVersion.empty()) return failed("--release needs --release-version");
    return std::nullopt;
}

// What the options name, read and checked before the cloud listens.
struct Setup {
    devcloud::ExchangeOptions exchange;
    std::vector<std::string> formats;  // the drawing formats the cloud opens as files
    std::string scenario = "[]";
};

base::Result<Setup> prepare(const Options& o) {
    Setup setup;
    setup.exchange.key = o.demoKey;
    devcloud::UploadsFiles uploads = TRY(devcloud::loadUploadsFiles(o.uploadsFile));
    setup.exchange.uploadsFiles = std::move(uploads.body);
    setup.formats = std::move(uploads.formats);
    setup.exchange.release =
        TRY(devcloud::loadRelease(o.releaseFile, o.releaseVersion.empty() ? version::kVersion : o.releaseVersion));
    setup.exchange.dataDir = o.dataDir;
    if (setup.exchange.dataDir.empty()) setup.exchange.dataDir = TRY(newDataDir());
    TRY(base::fs::makeDirs(base::fs::utf8(base::fs::path(setup.exchange.dataDir) / "uploads")));
    if (!o.scenarioFile.empty()) setup.scenario = TRY(base::fs::readFile(o.scenarioFile));
    return setup;
}

// The demo page's own endpoints under /dev/ (besides /dev/misbehave).
void addPageSupport(base::http::Server& server, const Options& o, const Setup& setup) {
    server.handle("/ui/", [uiDir = o.uiDir](const base::http::ServerRequest& req) { return servePage(uiDir, req); });
    server.handle("/dev/scenario",
                  [scenario = setup.scenario](const base::http::ServerRequest&) { return jsonAnswer(200, scenario); });
    // How the demo page behaves, read by the page before its own script: whether it has openNew,
    // and the drawing formats the cloud opens as files.
    std::string config = "window.devcloud = {\"openNew\": " + std::string(o.openNew ? "true" : "false") +
                         ", \"formats\": " + base::json::encode(setup.formats).value_or("[]") + "};\n";
    server.handle("/dev/config.js", [config](const base::http::ServerRequest&) {
        return base::http::ServerResponse{
            200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}}, config};
    });
    // What the demo page reports (loads, openNew calls), one line each, for tests and for a look.
    auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    server.handle("/dev/events", [events](const base::http::ServerRequest& req) {
        std::lock_guard lock(events->first);
        if (req.method == "POST") {
            events->second.push_back(req.body);
            std::printf("devcloud: page: %s\n", req.body.c_str());
            std::fflush(stdout);
            return base::http::ServerResponse::text(200, "ok\n");
        }
        std::string all;
        for (const auto& e : events->second) all += e + "\n";
        return base::http::ServerResponse::text(200, all);
    });
}

// Listens on loopback and serves every endpoint from now on.
base::Result<std::unique_ptr<base::http::Server>> serve(const Options& o, const Setup& setup) {
    std::unique_ptr<base::http::Server> server = TRY(base::http::Server::listen("127.0.0.1", o.port));
    addPageSupport(*server, o, setup);
    // Endpoints registered through `misbehaviour.wrap` obey POST /dev/misbehave.
    auto misbehaviour = std::make_shared<devcloud::Misbehaviour>();
    server->handle("/dev/misbehave",
                   [misbehaviour](const base::http::ServerRequest& req) { return misbehaviour->control(req); });
    server->handle("/api/key-info", misbehaviour->wrap([demoKey = o.demoKey](const base::http::ServerRequest& req) {
        return keyInfo(demoKey, req);
    }));
    devcloud::addExchange(*server, setup.exchange, *misbehaviour);
    TRY(devcloud::addDrawings(*server, {o.demoKey, setup.exchange.dataDir}, *misbehaviour));
    server->handle("/", [](const base::http::ServerRequest& req) {
        if (req.path != "/") return base::http::ServerResponse::text(404, "404 page not found\n");
        return base::http::ServerResponse{302, {{"Location", "/ui/"}}, ""};
    });
    server->start();
    return server;
}

// Says where the cloud keeps uploads, which release it announces and where it listens.
base::Status announce(const Options& o, const Setup& setup, uint16_t port) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::printf("devcloud: keeping uploads in %s\n",
                base::fs::utf8(base::fs::path(setup.exchange.dataDir) / "uploads").c_str());
    std::printf("devcloud: release %s%s\n", setup.exchange.release.version.c_str(),
                setup.exchange.release.bytes ? (" (" + o.releaseFile + ")").c_str() : " (no file)");
    if (!o.urlFile.empty()) TRY(base::fs::writeAtomic(o.urlFile, url + "\n"));
    std::printf("devcloud: %s\n", url.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (auto code = readOptions(argc, argv, o)) return *code;
    auto setup = prepare(o);
    if (!setup) return failed(setup.error().message());
    auto server = serve(o, *setup);
    if (!server) return failed(server.error().message());
    if (auto st = announce(o, *setup, (*server)->port()); !st) return failed(st.error().message());
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
