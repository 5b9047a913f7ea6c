// A small HTTP/1.1 server of our own on plain sockets: the command channel, the test fakes and the
// local stand-in cloud use it. It listens only where it is asked to (loopback), serves each
// connection on a worker thread of its own, and treats every byte it receives as hostile: heads
// and bodies have limits, malformed requests get a 400 answer, and no input can make it crash or
// hold unbounded memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/socket.h"

namespace base::http {

// A parsed request head (request line and header lines).
struct RequestHead {
    std::string method;
    std::string target;    // the request target as sent: "/a%20b?x=1" or "http://host/a"
    std::string path;      // percent-decoded path: "/a b"
    std::string rawQuery;  // the query as sent, without "?"
    int minor = 1;         // HTTP/1.<minor>
    Headers headers;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
    bool keepAlive = true;
    bool expectContinue = false;
};

// Parses a request head: everything before the empty line that ends it (the empty line itself may
// be included or not). Lines end with CRLF or a bare LF. Every input gives either a head or an
// error naming what is wrong; nothing else happens (this is also the fuzzing entry point).
// Requests whose decoded path has "." or ".." segments, a backslash or a NUL byte are refused,
// so that handlers which map paths to files cannot be led outside their folder.
base::Result<RequestHead> parseRequestHead(std::string_view head);

struct ServerRequest {
    std::string method;
    std::string target;
    std::string path;
    std::string rawQuery;
    Headers headers;
    std::string body;
    std::string remoteAddr;

    // The first value of the header (any case), or "" when there is none.
    std::string_view header(std::string_view name) const { return findHeader(headers, name).value_or(""); }
};

// Writes a streamed answer body to the peer as it is produced.
class Writer {
public:
    virtual ~Writer() = default;
    // Sends the bytes now; false when they cannot be sent (the peer is gone, or they would exceed
    // the Content-Length the answer announced). The stream should stop then.
    virtual bool write(std::string_view data) = 0;
};

struct ServerResponse {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is produced by this function instead of `body`: with a Content-Length
    // header in `headers` it must write exactly that many bytes, otherwise the body goes out
    // chunked. Returning false (or writing too little) ends the connection without completing the
    // body, so the client sees a broken answer.
    std::function<bool(Writer&)> stream;

    // A text/plain answer.
    static ServerResponse text(int status, std::string body);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
    size_t maxHeadBytes = 64 * 1024;            // request line and headers; more gets 431
    uint64_t maxBodyBytes = uint64_t(1) << 30;  // request body; more gets 413
    // How long a connection may stay silent while the server waits for (the rest of) a request,
    // or refuse to take more of an answer; 0 waits for ever. Handlers themselves are not limited.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
    // How long a whole request (head and body) may take to arrive, counted from the moment the
    // server starts waiting for it (the connection's start, or the end of the answer before), so
    // that a peer sending a byte now and then cannot hold the connection; 0 is no limit. A
    // connection whose request does not arrive in time ends without an answer.
    std::chrono::milliseconds requestTimeout{0};
    size_t maxConnections = 256;  // more are answered 503 and closed
    // At the limit, a new connection ends the oldest connection that waits for (the rest of) a
    // request, instead of being refused; it is refused only when every connection is busy with an
    // answer.
    bool dropOldestIdle = false;
};

class Server {
public:
    // Listens on the host (an IP address or "localhost") and port (0: a free port); requests are
    // served once `start` is called.
    static base::Result<std::unique_ptr<Server>> listen(std::string_view host = "127.0.0.1", uint16_t port = 0,
                                                        ServerOptions options = {});
    ~Server();  // stops accepting, ends every connection and waits for running handlers
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }

    // Routes a path to a handler: an exact path ("/cmd"), or a prefix when the pattern ends in "/"
    // ("/ui/" takes "/ui/" and everything under it). The longest matching pattern wins; unknown
    // paths get "404 page not found". Handlers run on the connection's worker thread, several at once.
    void handle(std::string pattern, Handler h);

    // Serves on a thread of its own from now on; one worker thread per connection.
    void start();

private:
    class Connection;
    Server(base::net::Socket listener, std::string host, uint16_t port, ServerOptions options);
    Handler route(std::string_view path);
    void acceptLoop();
    bool admit();
    void reap(bool all);

    base::net::Socket listener_;
    std::string host_;
    uint16_t port_;
    ServerOptions options_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    std::mutex mu_;  // guards the routes and the connection list
    std::vector<std::pair<std::string, Handler>> routes_;
    std::list<std::unique_ptr<Connection>> conns_;
};

}  // namespace base::http
