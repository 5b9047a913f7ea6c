// libFuzzer target for the loopback server's request parsing: the head parser on its own, then the
// same bytes sent on a connection to a live server with small limits (heads, chunked and sized
// bodies, trailers, pipelined requests), the sending side closed after them. Besides crashes and
// sanitizer reports it checks what handlers rely on:
//   - a parsed head's path has no NUL byte, no backslash and no "." or ".." segment;
//   - a head never has both a length and the chunked coding;
//   - whatever arrives, the server answers with HTTP/1.1 answers or closes without a word, and
//     hands no handler a body above its limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/httpserver.h"
#include "base/socket.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMaxBody = 64 * 1024;

void check(bool ok, std::string_view what = {}) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void checkPath(std::string_view path) {
    check(path.find('\0') == std::string_view::npos);
    check(path.find('\\') == std::string_view::npos);
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(start, slash - start);
        check(seg != "." && seg != "..");
        start = slash + 1;
    }
}

base::http::Server& server() {
    static std::unique_ptr<base::http::Server> s = [] {
        base::http::ServerOptions o;
        o.maxHeadBytes = 4096;
        o.maxBodyBytes = kMaxBody;
        o.idleTimeout = 2s;
        o.maxConnections = 16;
        auto listening = base::http::Server::listen("127.0.0.1", 0, o);
        check(listening.has_value());
        auto srv = std::move(*listening);
        srv->handle("/", [](const base::http::ServerRequest& r) {
            checkPath(r.path);
            check(r.body.size() <= kMaxBody);
            return base::http::ServerResponse::text(200, std::to_string(r.body.size()));
        });
        srv->start();
        return srv;
    }();
    return *s;
}

// Sends the bytes, closes the sending side and reads until the server closes the connection.
std::string exchange(std::string_view bytes) {
    auto sock = base::net::connectTcp("127.0.0.1", server().port());
    check(sock.has_value(), sock ? "" : sock.error().message());
    (void)sock->sendAll(bytes);
    sock->shutdownSend();
    std::string answer;
    char buf[16384];
    while (sock->waitReadable(10s)) {
        long long n = sock->recv(buf, sizeof buf);
        if (n < 0) std::fprintf(stderr, "receive failed after %zu bytes\n", answer.size());
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto head = base::http::parseRequestHead(text)) {
        checkPath(head->path == "*" ? std::string_view() : std::string_view(head->path));
        check(!(head->chunked && head->contentLength));
    }
    std::string answer = exchange(text);
    check(answer.empty() || answer.starts_with("HTTP/1.1 "), answer);
    return 0;
}
