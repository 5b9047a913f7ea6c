// A loopback HTTP server that stands in for a remote service in tests. Handlers are routed as
// with base::http::Server; a handler that must hold its answer back (a stalled download, a slow cloud)
// waits on `held`, which opens when the test ends so that the server can stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/httpserver.h"

namespace testsupport {

class FakeCloud {
public:
    // Listens on a free loopback port; `ok()` tells whether that worked (the error is in `error`).
    FakeCloud() {
        auto s = base::http::Server::listen("127.0.0.1", 0);
        if (!s) {
            error = s.error().message();
            return;
        }
        server_ = std::move(*s);
        base = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    ~FakeCloud() { stop(); }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    bool ok() const { return server_ != nullptr; }
    void handle(std::string pattern, base::http::Handler h) { server_->handle(std::move(pattern), std::move(h)); }
    void start() { server_->start(); }
    // Stops serving: its port refuses connections from now on.
    void stop() {
        release();
        server_.reset();
    }

    // Blocks a handler until the test releases it (at the latest when the fake goes away), or
    // `limit` has passed.
    void held(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // Requests as the handlers saw them, for tests that look at what was sent.
    void record(const base::http::ServerRequest& r) {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
    }
    std::vector<base::http::ServerRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    std::string base;   // http://127.0.0.1:<port>
    std::string error;  // why listening failed

private:
    std::unique_ptr<base::http::Server> server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<base::http::ServerRequest> requests_;
};

}  // namespace testsupport
