// The exchange over WinHTTP, in asynchronous mode: each step (send, receive the head, read a
// piece of the body) completes through the status callback, and the sending thread waits for
// that, for its deadline or for a cancellation, whichever comes first. On a deadline or a
// cancellation it closes the request handle and returns at once; what the request still owns
// (its state, the body being sent, the read buffer) lives on until WinHTTP reports the handle
// closed.
//
// Sessions hold the connection pools. The proxy belongs to the session in WinHTTP, so there is
// one session for direct requests and one per proxy in use; all live as long as the process.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/win.h"

namespace base::http::detail {
namespace {

class InetHandle {
public:
    InetHandle() = default;
    explicit InetHandle(HINTERNET h) : h_(h) {}
    InetHandle(const InetHandle&) = delete;
    InetHandle& operator=(const InetHandle&) = delete;
    ~InetHandle() { reset(); }
    void reset() {
        if (h_) WinHttpCloseHandle(h_);
        h_ = nullptr;
    }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_ = nullptr;
};

// The state of one request that the status callback shares with the sending thread.
struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool completed = false;  // the step in progress has completed
    DWORD error = 0;         // its failure (0: none)
    DWORD bytes = 0;         // bytes read by a read step
    bool woken = false;      // cancelled
    std::shared_ptr<Call> self;  // held for WinHTTP until it closes the request handle
    std::string body;             // the request body, which WinHTTP reads while sending
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    void complete(DWORD err, DWORD n) {
        std::lock_guard lock(mu);
        completed = true;
        error = err;
        bytes = n;
        cv.notify_all();
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (!context) return;  // session and connect handles carry no context
    auto* c = reinterpret_cast<Call*>(context);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c->complete(0, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->complete(0, length);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD err = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        c->complete(err ? err : ERROR_WINHTTP_INTERNAL_ERROR, 0);
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        std::shared_ptr<Call> last;
        {
            std::lock_guard lock(c->mu);
            last = std::move(c->self);
        }
        break;  // `last` lets the state go, now that WinHTTP is done with it
    }
    default:
        break;
    }
}

struct Sessions {
    std::mutex mu;
    std::map<std::string, HINTERNET> open;  // by proxy ("" for direct requests)
};

Sessions& sessions() {
    static Sessions* s = new Sessions;  // for the life of the process
    return *s;
}

// The session for requests through `proxy` (or direct ones), or null with the last error set.
HINTERNET sessionFor(const std::optional<Proxy>& proxy) {
    std::string key = proxy ? proxy->hostPort() + "\n" + proxy->user + "\n" + proxy->password : std::string();
    Sessions& s = sessions();
    std::lock_guard lock(s.mu);
    if (auto it = s.open.find(key); it != s.open.end()) return it->second;
    std::wstring agent = L"ombrel";
    std::wstring name = proxy ? base::win::wide(proxy->hostPort()) : std::wstring();
    HINTERNET h = proxy ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                        : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h) return nullptr;
    if (WinHttpSetStatusCallback(h, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        DWORD err = GetLastError();
        WinHttpCloseHandle(h);
        SetLastError(err);
        return nullptr;
    }
    s.open.emplace(std::move(key), h);
    return h;
}

std::string winhttpText(DWORD err) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.'))
        msg.pop_back();
    if (msg.empty()) return base::format("WinHTTP error %d", err);
    std::string out = base::win::narrow(msg);
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
    return out;
}

// The reason of a failed step in our words.
base::Error reason(const Exchange& x, DWORD err) {
    std::string peer = x.proxy ? base::format("proxy %s (from %s)", x.proxy->hostPort(), x.proxy->from)
                               : x.url.hostPort();
    switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
        return timedOut(x.limit);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return base::Error(base::format("cannot connect to %s", peer));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        if (x.proxy) return base::Error(base::format("cannot resolve the host of %s", peer));
        return base::Error(base::format("cannot resolve host %q", x.url.host));
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return base::Error("TLS failure: " + winhttpText(err));
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return base::Error("connection broken: the server closed or reset the connection");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        return base::Error("malformed answer: " + winhttpText(err));
    default:
        return base::Error(winhttpText(err));
    }
}

Headers parseRawHeaders(std::string_view raw) {
    Headers out;
    bool first = true;
    while (!raw.empty()) {
        size_t nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {  // the status line
            first = false;
            continue;
        }
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.emplace_back(std::string(strings::trim(line.substr(0, colon))), std::string(strings::trim(line.substr(colon + 1))));
    }
    return out;
}

// Header bytes as WinHTTP takes them: one UTF-16 unit per byte.
std::wstring bytesWide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (char c : s) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

}  // namespace

base::Status transfer(const Exchange& x) {
    if (x.cancel && x.cancel->cancelled()) return base::fail(cancelled());
    HINTERNET session = sessionFor(x.proxy);
    if (!session) return base::fail(reason(x, GetLastError()));

    InetHandle connect(WinHttpConnect(session, base::win::wide(x.url.host).c_str(), x.url.port, 0));
    if (!connect) return base::fail(reason(x, GetLastError()));
    std::wstring method = base::win::wide(x.method), target = base::win::wide(x.url.target);
    InetHandle request(WinHttpOpenRequest(connect.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          x.url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return base::fail(reason(x, GetLastError()));

    // Redirects are ours to follow; cookies and headers are only what the caller gave.
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (x.proxy && !x.proxy->user.empty()) {
        std::wstring user = base::win::wide(x.proxy->user), password = base::win::wide(x.proxy->password);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
        WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                         static_cast<DWORD>(password.size()));
    }
    // WinHTTP's own time-outs per step, as a second guard behind the deadline; 0 waits for ever.
    int stepLimit = 0;
    if (x.deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*x.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::fail(timedOut(x.limit));
        stepLimit = static_cast<int>(std::min<int64_t>(left.count() + 1000, INT32_MAX));
    }
    WinHttpSetTimeouts(request.get(), stepLimit, stepLimit, stepLimit, stepLimit);

    if (!x.headers.empty()) {
        std::wstring lines;
        for (const auto& [name, value] : x.headers) lines += bytesWide(name) + L": " + bytesWide(value) + L"\r\n";
        if (!WinHttpAddRequestHeaders(request.get(), lines.c_str(), static_cast<DWORD>(lines.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD))
            return base::fail(reason(x, GetLastError()));
    }

    auto call = std::make_shared<Call>();
    call->body = std::string(x.body);
    auto context = reinterpret_cast<DWORD_PTR>(call.get());
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
        return base::fail(reason(x, GetLastError()));
    call->self = call;  // from now on WinHTTP reports to `call` until the handle is closed

    Cancel::Watch watch;
    if (x.cancel) watch = x.cancel->watch([call] {
        std::lock_guard lock(call->mu);
        call->woken = true;
        call->cv.notify_all();
    });

    // Starts a step with `start` and waits for it; an error when it failed or did not finish.
    auto step = [&](auto start) -> base::Status {
        {
            std::lock_guard lock(call->mu);
            call->completed = false;
            call->error = 0;
            call->bytes = 0;
        }
        if (!start()) return base::fail(reason(x, GetLastError()));
        std::unique_lock lock(call->mu);
        auto ready = [&] { return call->completed || call->woken; };
        bool inTime = true;
        if (x.deadline) inTime = call->cv.wait_until(lock, *x.deadline, ready);
        else call->cv.wait(lock, ready);
        if (call->woken) return base::fail(cancelled());
        if (!inTime) return base::fail(timedOut(x.limit));
        if (call->error) {
            // A step that failed as the deadline passed failed because of it.
            if (x.deadline && std::chrono::steady_clock::now() >= *x.deadline) return base::fail(timedOut(x.limit));
            return base::fail(reason(x, call->error));
        }
        return {};
    };
    // Every way out closes the request first, so WinHTTP stops working for a caller that left.
    auto leave = [&](base::Status st) {
        watch.reset();
        request.reset();
        return st;
    };

    DWORD size = static_cast<DWORD>(call->body.size());
    auto st = step([&] {
        return WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  size ? call->body.data() : WINHTTP_NO_REQUEST_DATA, size, size, context);
    });
    if (!st) return leave(st);
    st = step([&] { return WinHttpReceiveResponse(request.get(), nullptr); });
    if (!st) return leave(st);

    DWORD status = 0, len = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX))
        return leave(base::fail(reason(x, GetLastError())));
    len = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
    if (len && WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                   raw.data(), &len, WINHTTP_NO_HEADER_INDEX))
        raw.resize(len / sizeof(wchar_t));
    else
        raw.clear();
    Headers headers = parseRawHeaders(base::win::narrow(raw));
    // WinHTTP ends a body that the connection cut short as if it were complete: count it.
    std::optional<uint64_t> expected;
    if (x.method != "HEAD" && status >= 200 && status != 204 && status != 304 &&
        !findHeader(headers, "Transfer-Encoding")) {
        if (auto cl = findHeader(headers, "Content-Length")) {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
            if (ec == std::errc() && end == cl->data() + cl->size()) expected = v;
        }
    }
    if (auto h = x.onHead(static_cast<int>(status), std::move(headers)); !h) return leave(h);
    uint64_t received = 0;

    for (;;) {
        st = step([&] {
            return WinHttpReadData(request.get(), call->buffer.data(), static_cast<DWORD>(call->buffer.size()),
                                   nullptr);
        });
        if (!st) return leave(st);
        DWORD n;
        {
            std::lock_guard lock(call->mu);
            n = call->bytes;
        }
        if (n == 0) break;
        received += n;
        if (auto b = x.onBody(std::string_view(call->buffer.data(), n)); !b) return leave(b);
    }
    if (expected && received < *expected)
        return leave(base::fail("the connection closed before the whole answer arrived"));
    return leave({});
}

}  // namespace base::http::detail
