// The exchange over libcurl. Each exchange borrows a slot from a process-wide pool: a multi handle
// (which keeps the slot's idle connections for reuse) with one easy handle. Name lookups and TLS
// sessions are shared by all slots through a share handle. Driving the easy handle through its
// multi handle lets another thread wake the wait (curl_multi_wakeup) to cancel at once.
#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/sys.h"

namespace base::http::detail {
namespace {

struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
    ~Slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

class Pool {
public:
    Pool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    CURLSH* share() const { return share_; }

    std::unique_ptr<Slot> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto s = std::move(idle_.back());
                idle_.pop_back();
                return s;
            }
        }
        auto s = std::make_unique<Slot>();
        if (!s->multi || !s->easy) return nullptr;
        return s;
    }

    void give(std::unique_ptr<Slot> s) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
    }

private:
    static constexpr size_t kMaxIdle = 16;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks_[data].unlock(); }

    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    std::mutex mu_;
    std::vector<std::unique_ptr<Slot>> idle_;
};

// The pool lives as long as the process: exchanges on other threads may still run while the
// process ends, so it is never torn down.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* l = curl_slist_append(list, line.c_str());
        if (!l) return false;
        list = l;
        return true;
    }
};

// What the callbacks share with the exchange.
struct State {
    const Exchange* x;
    int status = 0;
    Headers headers;
    bool headDone = false;
    std::optional<base::Error> callbackError;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    size_t len = size * n;
    if (st->headDone) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        st->headers.clear();
        st->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            for (char c : line.substr(sp + 1, 3)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
            st->status = code;
        }
    } else if (line.empty()) {
        if (st->status >= 200) {
            st->headDone = true;
            if (auto r = st->x->onHead(st->status, std::move(st->headers)); !r) {
                st->callbackError = r.error();
                return 0;
            }
        }
    } else if (line.front() == ' ' || line.front() == '\t') {
        if (!st->headers.empty()) {
            st->headers.back().second += ' ';
            st->headers.back().second += strings::trim(line, " \t\r\n");
        }
    } else {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            st->headers.emplace_back(std::string(strings::trim(line.substr(0, colon), " \t\r\n")),
                                     std::string(strings::trim(line.substr(colon + 1), " \t\r\n")));
    }
    return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    size_t len = size * n;
    if (auto r = st->x->onBody(std::string_view(data, len)); !r) {
        st->callbackError = r.error();
        return 0;
    }
    return len;
}

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

// The reason of a failed transfer in our words; `detail` is curl's own message.
base::Error reason(const Exchange& x, CURL* easy, CURLcode rc, const char* detail) {
    std::string more = detail && *detail ? detail : curl_easy_strerror(rc);
    std::string peer = x.proxy ? base::format("proxy %s (from %s)", x.proxy->hostPort(), x.proxy->from)
                               : x.url.hostPort();
    switch (rc) {
    case CURLE_COULDNT_CONNECT: {
        long err = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
        std::string why = err == ECONNREFUSED ? "connection refused"
                          : err                ? lowerFirst(base::sys::errorText(static_cast<unsigned long>(err)))
                                               : "cannot connect";
        if (x.proxy) return base::Error(base::format("%s: %s", peer, why));
        return base::Error(err == ECONNREFUSED ? why : base::format("cannot connect to %s: %s", peer, why));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
        return base::Error(base::format("cannot resolve host %q", x.url.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
        return base::Error(base::format("cannot resolve the host of %s", peer));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return base::Error("TLS failure: " + more);
    case CURLE_GOT_NOTHING:
        return base::Error("the server closed the connection without answering");
    case CURLE_PARTIAL_FILE:
        return base::Error("the connection closed before the whole answer arrived");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return base::Error("connection broken: " + more);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return base::Error("malformed answer: " + more);
    default:
        return base::Error(more);
    }
}

}  // namespace

base::Status transfer(const Exchange& x) {
    if (x.cancel && x.cancel->cancelled()) return base::fail(cancelled());
    Pool& p = pool();
    std::unique_ptr<Slot> slot = p.take();
    if (!slot) return base::fail("cannot start the HTTP library");
    CURL* easy = slot->easy;
    CURLM* multi = slot->multi;
    curl_easy_reset(easy);

    State st{&x};
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url = x.url.text();
    std::string proxy = x.proxy ? "http://" + x.proxy->hostPort() : std::string();

    curl_easy_setopt(easy, CURLOPT_SHARE, p.share());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the target is already in its final form
    // The proxy is always set here, so curl never takes one from the environment on its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (x.proxy && !x.proxy->user.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, x.proxy->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, x.proxy->password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    if (x.deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*x.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::fail(timedOut(x.limit));
        // A second guard behind our own deadline below.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()) + 1000L);
    }

    bool sendsBody = false;
    if (x.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (x.method == "GET" && x.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        sendsBody = true;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, x.body.data());
    }
    std::string method(x.method);
    if (x.method != "GET" && x.method != "HEAD" && x.method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());

    HeaderList list;
    for (const auto& [name, value] : x.headers) {
        // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
        if (!list.add(value.empty() ? name + ";" : name + ": " + value)) return base::fail("out of memory");
    }
    // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask for.
    if (!findHeader(x.headers, "Expect") && !list.add("Expect:")) return base::fail("out of memory");
    if (sendsBody && !findHeader(x.headers, "Content-Type") && !list.add("Content-Type:"))
        return base::fail("out of memory");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.list);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return base::fail("cannot start the HTTP library");
    Cancel::Watch watch;
    if (x.cancel) watch = x.cancel->watch([multi] { curl_multi_wakeup(multi); });

    enum class End { done, cancelled, timedOut, multiFailed } end = End::done;
    CURLcode rc = CURLE_OK;
    std::string multiError;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            end = End::multiFailed;
            multiError = curl_multi_strerror(mc);
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
            break;
        }
        if (x.cancel && x.cancel->cancelled()) {
            end = End::cancelled;
            break;
        }
        int waitMs = 1000;
        if (x.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*x.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                end = End::timedOut;
                break;
            }
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    watch.reset();
    curl_multi_remove_handle(multi, easy);

    base::Status result;
    if (st.callbackError) result = base::fail(*st.callbackError);
    else if (end == End::cancelled) result = base::fail(cancelled());
    else if (end == End::timedOut || rc == CURLE_OPERATION_TIMEDOUT) result = base::fail(timedOut(x.limit));
    else if (end == End::multiFailed) result = base::fail(base::Error(multiError));
    else if (rc != CURLE_OK) result = base::fail(reason(x, easy, rc, errbuf));
    else if (!st.headDone) result = base::fail("malformed answer: no status line");

    // The options point at this call's memory (header list, buffers): drop them before reuse.
    curl_easy_reset(easy);
    p.give(std::move(slot));
    return result;
}

}  // namespace base::http::detail
