// The local stand-in for the nesting cloud and its two neighbouring services, on loopback: the demo
// page under /ui/ and the endpoints the shell calls. For trying the program by hand and for the
// end-to-end tests.
//
//   devcloud [--port N] [--ui DIR] [--url-file FILE]
//
// Prints its base URL ("devcloud: http://127.0.0.1:PORT") once it listens, and writes it to
// --url-file when given. Serves until it is stopped.
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/httpserver.h"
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

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    std::string uiDir = DEVCLOUD_UI_DIR;
    std::string urlFile;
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
        else {
            std::fprintf(stderr, "usage: devcloud [--port N] [--ui DIR] [--url-file FILE]\n");
            return 2;
        }
    }

    auto server = http::Server::listen("127.0.0.1", port);
    if (!server) {
        std::fprintf(stderr, "devcloud: %s\n", server.error().message().c_str());
        return 1;
    }
    (*server)->handle("/ui/", [uiDir](const http::ServerRequest& req) { return servePage(uiDir, req); });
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
