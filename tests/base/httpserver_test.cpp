/*
 * Tests an HTTP/1.x request-head parser and a server that runs on loopback. The parser tests feed
 * parseRequestHead three kinds of input: heads that are well formed, heads that are malformed or
 * unsafe, and heads damaged at random. The server tests use the HttpServer fixture. Its start()
 * listens on a port the system chooses, adds an /echo route and starts serving. Tests then add
 * more routes and talk to the server over raw sockets, checking status lines, headers and bodies.
 * recvSome bounds each read at 10 s, so a server that never answers fails the test instead of
 * hanging it. Resetting server stops it.
 */
#include "base/httpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

// recv that gives up after 10 s instead of hanging a failing test.
long long recvSome(const base::net::Socket& s, char* buf, size_t n) {
    // A false waitReadable gives -1, which callers treat like a failed recv. A return of 0
    // therefore always means the peer closed the connection.
    if (!s.waitReadable(10s)) return -1;
    return s.recv(buf, n);
}

// Sends raw bytes on a fresh connection and reads until the server closes it (or 10 s pass).
std::string rawExchange(uint16_t port, std::string_view bytes, bool closeSend = false) {
    auto s = base::net::connectTcp("127.0.0.1", port);
    // This is EXPECT rather than ASSERT because the function must return a string; the empty
    // string it returns also makes the caller's comparison fail.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return "";
    s->sendAll(bytes);
    // The half-close shows the server the end of input after a partial request, which is how
    // truncated requests are tested.
    if (closeSend) s->shutdownSend();
    std::string got;
    char buf[4096];
    long long n;
    while ((n = recvSome(*s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// Reads from the socket until `got` holds `n` complete answers with Content-Length bodies.
std::string readAnswers(const base::net::Socket& s, int n) {
    std::string got;
    char buf[4096];
    // The lambda walks n answers in order. For each it finds the blank line that ends the head,
    // finds the Content-Length inside that head, and skips the body. Example: "HTTP/1.1 200
    // OK\r\nContent-Length: 3\r\n\r\nabc" gives at = end + 4 + 3, which equals got.size(), so one
    // answer is complete.
    auto complete = [&] {
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
            size_t end = got.find("\r\n\r\n", at);
            if (end == std::string::npos) return false;
            size_t cl = got.find("Content-Length: ", at);
            // A Content-Length found past the blank line belongs to a later answer. An answer
            // without one, such as a chunked one, never counts as complete, and reading then waits
            // for close or timeout.
            if (cl == std::string::npos || cl > end) return false;
            // 16 is the length of "Content-Length: "; stoul stops at the \r that ends the value.
            size_t len = std::stoul(got.substr(cl + 16));
            at = end + 4 + len;
            if (got.size() < at) return false;
        }
        return true;
    };
    // Stopping on close or timeout hands back partial text, so the caller's checks fail rather
    // than hang.
    while (!complete()) {
        long long r = recvSome(s, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Text up to the first CRLF; with no CRLF, find gives npos and the whole answer is returned.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    // Everything after the first blank line, so with several answers joined, later answers end up
    // in the body.
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

class HttpServer : public ::testing::Test {
protected:
    void start(base::http::ServerOptions options = {}) {
        // Port 0 lets the system pick a free port; tests read it back with port().
        auto s = base::http::Server::listen("127.0.0.1", 0, options);
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
        // The echo handler joins method, decoded path, raw query and body, so tests see what the
        // server parsed. For example, "GET /echo?still=1" yields "GET /echo q=still=1 body=".
        server->handle("/echo", [](const base::http::ServerRequest& r) {
            std::string text = r.method + " " + r.path + " q=" + r.rawQuery + " body=" + r.body;
            return base::http::ServerResponse::text(200, text);
        });
        // Tests register further routes after start() and expect them to be reached.
        server->start();
    }
    std::string get(std::string_view path) {
        return rawExchange(server->port(),
                           "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }

    // Tests reset this pointer to stop the server while clients are still connected.
    std::unique_ptr<base::http::Server> server;
};

}  // namespace

TEST(HttpRequestHead, Parses) {
    struct Case {
        std::string head, method, target, path, query;
        int minor;
        bool keepAlive, chunked;
        std::optional<uint64_t> length;
    };
    // Cases cover these behaviours: the path is percent-decoded but the query is not; an
    // absolute-form target is cut down to its path, and a host-only one becomes "/"; leading empty
    // lines are skipped; HTTP/1.0 needs no Host and closes unless keep-alive is asked for; a close
    // token wins over keep-alive; bare LF line ends are accepted; repeated equal Content-Length
    // values collapse into one; a head without its final blank line still parses; chunked is
    // matched regardless of case; the asterisk form is accepted.
    const Case cases[] = {
        {"GET /a%20b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a%20b?x=1&y", "/a b", "x=1&y", 1, true, false, {}},
        {"GET http://nesting.test:8080/p?q HTTP/1.1\r\nHost: nesting.test\r\n\r\n",
         "GET",
         "http://nesting.test:8080/p?q",
         "/p",
         "q",
         1,
         true,
         false,
         {}},
        {"GET http://nesting.test HTTP/1.1\r\nHost: nesting.test\r\n\r\n",
         "GET",
         "http://nesting.test",
         "/",
         "",
         1,
         true,
         false,
         {}},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 0, false, false, {}},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "/", "", 0, true, false, {}},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n",
         "GET",
         "/",
         "/",
         "",
         1,
         false,
         false,
         {}},
        {"POST /up HTTP/1.1\nHost: h\nContent-Length: 5\n\n", "POST", "/up", "/up", "", 1, true, false, 5},
        {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 7, 7\r\n", "POST", "/up", "/up", "", 1, true, false, 7},
        {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "PUT", "/c", "/c", "", 1, true, true, {}},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "*", "", 1, true, false, {}},
    };
    for (const auto& c : cases) {
        auto h = base::http::parseRequestHead(c.head);
        ASSERT_TRUE(h) << c.head << ": " << h.error().message();
        EXPECT_EQ(h->method, c.method) << c.head;
        EXPECT_EQ(h->target, c.target) << c.head;
        EXPECT_EQ(h->path, c.path) << c.head;
        EXPECT_EQ(h->rawQuery, c.query) << c.head;
        EXPECT_EQ(h->minor, c.minor) << c.head;
        EXPECT_EQ(h->keepAlive, c.keepAlive) << c.head;
        EXPECT_EQ(h->chunked, c.chunked) << c.head;
        // contentLength stays empty when no Content-Length header is present.
        EXPECT_EQ(h->contentLength, c.length) << c.head;
    }
    // Values lose the spaces and tabs around them. Names keep their case. Repeated non-Host
    // headers are all kept in order. The Expect value is matched regardless of case.
    auto h = base::http::parseRequestHead("GET / HTTP/1.1\r\nHost:  h \r\nX-A:\t1\r\nx-a: 2\r\nExpect: 100-Continue\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->expectContinue);
    ASSERT_EQ(h->headers.size(), 4u);
    EXPECT_EQ(h->headers[0], (std::pair<std::string, std::string>{"Host", "h"}));
    EXPECT_EQ(h->headers[1].second, "1");
    EXPECT_EQ(h->headers[2], (std::pair<std::string, std::string>{"x-a", "2"}));
}

TEST(HttpRequestHead, RefusesWhatIsMalformedOrUnsafe) {
    // Each head is paired with a fragment that must appear somewhere in the error message; find
    // allows longer messages. The 20-digit Content-Length exceeds what uint64_t holds. The %2E%2e
    // and %5c cases show that checks apply after decoding.
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty request"},
        {"\r\n\r\n", "empty request"},
        {"GET / HTTP/1.1\r\n\r\n", "missing Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "more than one Host header"},
        {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "malformed request line"},
        {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", "malformed request line"},
        {"GET /\r\nHost: h\r\n\r\n", "malformed request line"},
        {"G@T / HTTP/1.1\r\nHost: h\r\n\r\n", "malformed request method"},
        {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", "malformed HTTP version"},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "unsupported HTTP version HTTP/2.0"},
        {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", "unsupported request target"},
        {"GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", "invalid character in the request target"},
        {"GET /a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "dot segment"},
        {"GET /a/%2E%2e/b HTTP/1.1\r\nHost: h\r\n\r\n", "dot segment"},
        {"GET /. HTTP/1.1\r\nHost: h\r\n\r\n", "dot segment"},
        {"GET /a%5c..%5cb HTTP/1.1\r\nHost: h\r\n\r\n", "backslash"},
        {"GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", "NUL byte"},
        {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "invalid percent escape"},
        {"GET /% HTTP/1.1\r\nHost: h\r\n\r\n", "invalid percent escape"},
        {"GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", "malformed header line"},
        {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", "malformed header line"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n folded\r\n\r\n", "folded header line"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", "invalid character in a header value"},
        {"GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", "bare CR"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "conflicting Content-Length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         "both Content-Length and Transfer-Encoding"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "unsupported transfer coding"},
    };
    for (const auto& [head, want] : cases) {
        auto h = base::http::parseRequestHead(head);
        ASSERT_FALSE(h) << head;
        EXPECT_NE(h.error().message().find(want), std::string::npos) << head << ": " << h.error().message();
    }
    std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
    // 300 extra lines plus Host exceed the limit; only that limit is tested, not where it lies.
    for (int i = 0; i < 300; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    auto h = base::http::parseRequestHead(many + "\r\n");
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().message().find("too many header lines"), std::string::npos);
}

// Random damage to good heads: every result is an error or a head that keeps the promises the
// handlers rely on.
TEST(HttpRequestHead, SurvivesDamagedInput) {
    const std::string seeds[] = {
        "GET /ui/index.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n",
        "POST /cmd HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Type: application/json\r\n\r\n",
        "PUT http://h/a%2fb HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
    };
    // The edits draw from line ends, separators, percent-escape and hex characters and control
    // bytes, the characters the parser decides on.
    const std::string alphabet = "\r\n :%./\\?0123456789abcdefABCDEF\t\x7f\x00\xff-,;";
    // A fixed seed makes every run apply the same edits, so a failure can be repeated.
    std::mt19937 rng(20240607);
    int parsed = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string s = seeds[rng() % std::size(seeds)];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // at may equal the size, so an insert can append; replace and erase skip that
            // position.
            size_t at = rng() % (s.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
            case 0: s.insert(at, 1, c); break;
            case 1:
                if (at < s.size()) s[at] = c;
                break;
            default:
                // Erases 1 to 8 characters; erase itself clamps a count that runs past the end.
                if (at < s.size()) s.erase(at, 1 + rng() % 8);
            }
        }
        auto h = base::http::parseRequestHead(s);
        if (!h) {
            // Every refusal must carry a message.
            EXPECT_FALSE(h.error().message().empty());
            continue;
        }
        ++parsed;
        // These checks are what handlers rely on: a rooted path, no NUL, no dot-segment climb,
        // never both framings, and every header name and value valid.
        EXPECT_TRUE(h->path == "*" || h->path.starts_with('/')) << s;
        EXPECT_EQ(h->path.find('\0'), std::string::npos) << s;
        EXPECT_EQ(h->path.find("/../"), std::string::npos) << s;
        EXPECT_FALSE(h->path.ends_with("/..")) << s;
        EXPECT_FALSE(h->chunked && h->contentLength) << s;
        for (const auto& [name, value] : h->headers) {
            EXPECT_TRUE(base::http::isToken(name)) << s;
            EXPECT_TRUE(base::http::isHeaderValue(value)) << s;
        }
    }
    // If damage broke nearly every head, the checks above would pass without testing anything.
    EXPECT_GT(parsed, 100);  // the damage leaves enough good heads to check
}

TEST_F(HttpServer, UnknownPathGetsTheStandard404) {
    start();
    std::string answer = get("/nothing/here");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
    // The default answer for an unknown path is plain UTF-8 text.
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_EQ(bodyOf(answer), "404 page not found\n");
}

TEST_F(HttpServer, RoutesByExactPathOrLongestPrefix) {
    start();
    auto named = [](std::string name) {
        return [name](const base::http::ServerRequest&) { return base::http::ServerResponse::text(200, name); };
    };
    // Patterns ending in "/" match as prefixes and the longest one wins; other patterns match only
    // exactly. So "/ui" goes to root, "/cmd/more" goes to root, and "/ui%2Fapi%2Fx" decodes to
    // "/ui/api/x" before routing and reaches api.
    server->handle("/", named("root"));
    server->handle("/ui/", named("ui"));
    server->handle("/ui/api/", named("api"));
    server->handle("/cmd", named("cmd"));
    const std::pair<std::string, std::string> cases[] = {
        {"/", "root"},   {"/other", "root"}, {"/ui/", "ui"},        {"/ui/page.js", "ui"},    {"/ui/api/x", "api"},
        {"/ui", "root"}, {"/cmd", "cmd"},    {"/cmd/more", "root"}, {"/ui%2Fapi%2Fx", "api"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(bodyOf(get(path)), want) << path;
}

TEST_F(HttpServer, MalformedRequestsGet400AndTheServerGoesOn) {
    base::http::ServerOptions o;
    // Small limits let a 5000-byte header and a 1001-byte body cross them.
    o.maxHeadBytes = 4096;
    o.maxBodyBytes = 1000;
    start(o);
    // A head over the limit gets 431 even without its blank line, while 5000 bare newlines get
    // 400. The chunk size 3e9 in hex is 1001, one past maxBodyBytes. "zz" is not hex, and "abcX"
    // is chunk data not followed by CRLF.
    const std::pair<std::string, std::string> cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {std::string(5000, '\n'), "HTTP/1.1 400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",
         "HTTP/1.1 413 Content Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& [request, want] : cases) {
        std::string answer = rawExchange(server->port(), request);
        EXPECT_EQ(statusLine(answer), want) << request.substr(0, 80);
        // Every error answer also closes the connection.
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    // Requests cut short and connections that end early get no answer and do no harm.
    EXPECT_EQ(rawExchange(server->port(), "GET / HT", true), "");
    EXPECT_EQ(rawExchange(server->port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true), "");
    // The server still serves normally after all the bad input above.
    EXPECT_EQ(bodyOf(get("/echo?still=1")), "GET /echo q=still=1 body=");
}

TEST_F(HttpServer, KeepAlivePipeliningAndChunkedBodies) {
    start();
    auto s = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(s) << s.error().message();
    // Three requests arrive in one send: one with a Content-Length body, one chunked with a chunk
    // extension and a trailer, and one with no body. The server must split them at the right
    // boundaries.
    ASSERT_TRUE(s->sendAll(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
        "Trailer: yes\r\n\r\n"
        "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = readAnswers(*s, 3);
    EXPECT_NE(got.find("POST /echo q= body=abc"), std::string::npos) << got;
    // The chunks are joined into one body, and the extension and trailer are left out.
    EXPECT_NE(got.find("PUT /echo q= body=hello world"), std::string::npos) << got;
    EXPECT_NE(got.find("GET /echo q= body="), std::string::npos) << got;
    // HTTP/1.1 requests without close keep the connection open, so no answer announces a close.
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
}

TEST_F(HttpServer, ExpectContinue) {
    start();
    auto s = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->sendAll("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    char buf[256];
    long long n = recvSome(*s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The interim answer must come alone, because the client has not sent the body yet.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(s->sendAll("data"));
    EXPECT_NE(readAnswers(*s, 1).find("body=data"), std::string::npos);
}

TEST_F(HttpServer, AnswerForms) {
    start();
    server->handle("/head", [](const base::http::ServerRequest&) { return base::http::ServerResponse::text(200, "twelve bytes"); });
    // Status 204 drops the handler's body and sends no Content-Length.
    server->handle("/none", [](const base::http::ServerRequest&) { return base::http::ServerResponse{204, {}, "ignored"}; });
    server->handle("/bad", [](const base::http::ServerRequest&) {
        // A header value with CRLF turns the answer into a 500, and the injected line never
        // reaches the client.
        return base::http::ServerResponse{200, {{"X-Split", "a\r\nSet-Cookie: evil=1"}}, "body"};
    });
    server->handle("/throws",
                   [](const base::http::ServerRequest&) -> base::http::ServerResponse { throw std::runtime_error("boom"); });
    server->handle("/chunks", [](const base::http::ServerRequest&) {
        base::http::ServerResponse r;
        // A streamed answer without Content-Length is sent chunked. The empty write adds no chunk,
        // since a zero-size chunk would end the body early.
        r.stream = [](base::http::Writer& w) { return w.write("ab") && w.write("") && w.write("cde"); };
        return r;
    });
    server->handle("/toolong", [](const base::http::ServerRequest&) {
        base::http::ServerResponse r;
        r.headers = {{"Content-Length", "3"}};
        // With a declared Content-Length of 3, a write beyond it returns false and nothing past
        // "abc" is sent.
        r.stream = [](base::http::Writer& w) {
            bool first = w.write("abc");
            bool second = w.write("d");
            return first && !second;
        };
        return r;
    });

    std::string head = rawExchange(server->port(), "HEAD /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    // The HEAD answer gives the length the GET body would have, but sends no body.
    EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
    EXPECT_EQ(bodyOf(head), "");

    std::string none = get("/none");
    EXPECT_EQ(statusLine(none), "HTTP/1.1 204 No Content");
    EXPECT_EQ(bodyOf(none), "");
    EXPECT_EQ(none.find("Content-Length"), std::string::npos) << none;

    std::string bad = get("/bad");
    EXPECT_EQ(statusLine(bad), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(bad.find("evil"), std::string::npos) << bad;

    EXPECT_EQ(statusLine(get("/throws")), "HTTP/1.1 500 Internal Server Error");

    std::string chunks = get("/chunks");
    EXPECT_NE(chunks.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunks;
    EXPECT_EQ(bodyOf(chunks), "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");

    std::string exact = get("/toolong");
    EXPECT_NE(exact.find("Content-Length: 3\r\n"), std::string::npos) << exact;
    EXPECT_EQ(bodyOf(exact), "abc");

    // HTTP/1.0 has no chunked coding, so the stream is sent raw and the close marks its end.
    std::string old = rawExchange(server->port(), "GET /chunks HTTP/1.0\r\n\r\n");
    EXPECT_EQ(bodyOf(old), "abcde");
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos) << old;
}

TEST_F(HttpServer, IdleConnectionsEnd) {
    base::http::ServerOptions o;
    o.idleTimeout = 200ms;
    start(o);
    auto s = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(s);
    char buf[64];
    // 0 means an orderly close by the server; the 10 s timeout would give -1.
    EXPECT_EQ(recvSome(*s, buf, sizeof buf), 0);  // closed by the server, not by our 10 s
}

TEST_F(HttpServer, ConnectionLimit) {
    base::http::ServerOptions o;
    o.maxConnections = 2;
    start(o);
    auto a = base::net::connectTcp("127.0.0.1", server->port());
    auto b = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(a && b);
    // The third connection is refused with 503 before it sends anything.
    std::string third = rawExchange(server->port(), "");
    EXPECT_EQ(statusLine(third), "HTTP/1.1 503 Service Unavailable");
    a->reset();
    b->reset();
}

// At the limit, a new connection ends the oldest one that waits for a request; connections busy
// with an answer are never ended, and with all of them busy the new one is refused.
TEST_F(HttpServer, OldestWaitingConnectionGivesWay) {
    base::http::ServerOptions o;
    o.maxConnections = 3;
    o.dropOldestIdle = true;
    start(o);
    // release ends the slow handlers early; busy counts the handlers that have been entered.
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
    server->handle("/slow", [&](const base::http::ServerRequest&) {
        ++busy;
        // Each slow handler waits up to 1000 × 10 ms = 10 s, or until release is set.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        return base::http::ServerResponse::text(200, "slow");
    });
    auto connect = [&](std::string_view send) {
        auto s = base::net::connectTcp("127.0.0.1", server->port());
        EXPECT_TRUE(s && s->sendAll(send));
        // The pause lets the server accept each connection in order, which makes b older than c.
        std::this_thread::sleep_for(100ms);  // taken by the server before the next one comes
        return s ? std::move(*s) : base::net::Socket();
    };
    auto awaitBusy = [&](int n) {
        // Polls for up to 500 × 10 ms = 5 s.
        for (int i = 0; i < 500 && busy < n; ++i) std::this_thread::sleep_for(10ms);
        return busy == n;
    };
    auto a = connect("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(awaitBusy(1));
    // b sends a head with no blank line, so it still waits for its request. c sends nothing.
    auto b = connect("GET /echo HTTP/1.1\r\nHost: x\r\n");  // half a request
    auto c = connect("");

    // This fourth connection pushes the count past 3. The server ends b, the oldest waiting one,
    // and serves this one.
    EXPECT_EQ(bodyOf(get("/echo")), "GET /echo q= body=");
    char buf[64];
    EXPECT_EQ(recvSome(b, buf, sizeof buf), 0) << "b, the oldest waiting, gave way";
    EXPECT_FALSE(c.waitReadable(200ms)) << "c, newer, goes on";
    ASSERT_TRUE(c.sendAll("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(bodyOf(readAnswers(c, 1)), "GET /echo q= body=");

    // With every connection busy, a newcomer is refused.
    ASSERT_TRUE(c.sendAll("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(awaitBusy(2));
    auto d = connect("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(awaitBusy(3));
    EXPECT_EQ(statusLine(get("/echo")), "HTTP/1.1 503 Service Unavailable");
    release = true;
    // Once released, each slow handler still delivers its answer.
    for (auto* s : {&a, &c, &d}) EXPECT_NE(readAnswers(*s, 1).find("200 OK"), std::string::npos);
}

// The whole request must arrive in time: a byte now and then does not keep the connection, and
// neither does waiting for a next request.
TEST_F(HttpServer, RequestTimeCountsTheWholeRequest) {
    base::http::ServerOptions o;
    // The long idle limit leaves only requestTimeout to end these connections.
    o.idleTimeout = 10s;
    o.requestTimeout = 400ms;
    start(o);
    // The second pass checks that a request following an answered one on the same connection is
    // timed as well.
    for (bool answeredBefore : {false, true}) {
        auto s = base::net::connectTcp("127.0.0.1", server->port());
        ASSERT_TRUE(s);
        if (answeredBefore) {
            ASSERT_TRUE(s->sendAll("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(bodyOf(readAnswers(*s, 1)), "GET /echo q= body=");
        }
        // The head promises 100 body bytes that never come.
        ASSERT_TRUE(s->sendAll("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
        auto t0 = std::chrono::steady_clock::now();
        bool closed = false;
        // Each round either reads, where 0 or an error means closed, or trickles one byte. The
        // send fails once the server has closed, which should happen well within 5 s.
        while (!closed && std::chrono::steady_clock::now() - t0 < 5s) {
            char c;
            if (s->waitReadable(50ms)) closed = s->recv(&c, 1) <= 0;
            else closed = s->send("x", 1) < 0;
        }
        EXPECT_TRUE(closed) << (answeredBefore ? "second request" : "first request");
    }
    // A request that arrives in time is served, however near it comes to the limit.
    auto s = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(s);
    // Sending the rest 200 ms later stays inside 400 ms, so the body is completed and served.
    ASSERT_TRUE(s->sendAll("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(s->sendAll("bc"));
    EXPECT_EQ(bodyOf(readAnswers(*s, 1)), "POST /echo q= body=abc");
}

TEST_F(HttpServer, StoppingEndsOpenConnections) {
    start();
    auto idle = base::net::connectTcp("127.0.0.1", server->port());
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->sendAll("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(readAnswers(*idle, 1).find("200 OK"), std::string::npos);
    // The connection now waits for a next request; the server must not wait for it.
    server.reset();
    char buf[64];
    // 0 shows the server closed the connection; the 10 s timeout would give -1.
    EXPECT_EQ(recvSome(*idle, buf, sizeof buf), 0);
}

// A client that stops reading an answer must neither hold a worker for ever nor keep the server
// from stopping.
TEST_F(HttpServer, ReadersThatStopDoNotHoldTheServer) {
    for (bool stopServer : {false, true}) {
        base::http::ServerOptions o;
        // In the first pass only the idle limit can make the blocked writes fail; in the second,
        // stopping the server must do it.
        if (!stopServer) o.idleTimeout = 300ms;
        start(o);
        std::atomic<bool> writeFailed{false};
        server->handle("/endless", [&](const base::http::ServerRequest&) {
            base::http::ServerResponse r;
            r.stream = [&](base::http::Writer& w) {
                // 64 KiB blocks fill the socket buffers once the client stops reading, so a write
                // eventually blocks or fails.
                std::string block(64 * 1024, 'x');
                while (w.write(block)) {
                }
                writeFailed = true;
                return false;
            };
            return r;
        });
        auto s = base::net::connectTcp("127.0.0.1", server->port());
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->sendAll("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
        char buf[1024];
        ASSERT_GT(recvSome(*s, buf, sizeof buf), 0);  // the answer is under way; now we stop reading
        if (stopServer) {
            server.reset();
        } else {
            // Waits up to 200 × 50 ms = 10 s for the handler to see its write fail.
            for (int i = 0; i < 200 && !writeFailed; ++i) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(writeFailed) << (stopServer ? "stopping" : "idle");
        // Stops the server before the next pass calls start() again.
        server.reset();
    }
}

TEST(HttpServerListen, OnlyWhereAsked) {
    auto a = base::http::Server::listen("127.0.0.1", 0);
    ASSERT_TRUE(a) << a.error().message();
    // The system chose a real port, so port() is not 0.
    uint16_t port = (*a)->port();
    EXPECT_NE(port, 0);
    // A second listener on the same address fails, with a message that begins with the address and
    // port.
    auto again = base::http::Server::listen("127.0.0.1", port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "), 0u)
        << again.error().message();
    // Text that is not an address is refused.
    EXPECT_FALSE(base::http::Server::listen("not an address", 0));
}
