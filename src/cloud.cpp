#include "base/strings.h"
#include "cloud.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "account.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n.h"

namespace cloud {

namespace {

// The text of a member when it is one; empty for anything else.
std::string textOf(const std::optional<base::json::Node>& n) {
    return n && n->kind() == base::json::Kind::string ? n->str() : std::string();
}

void setKey(base::http::Headers& headers, const std::string& key) {
    std::erase_if(headers, [](const auto& h) { return base::strings::equalFold(h.first, "X-API-Key"); });
    headers.emplace_back("X-API-Key", key);
}

}  // namespace

const base::Error errRefused("the nesting cloud refused the request");

ApiError apiError(int status, std::string_view body) {
    ApiError e{status, {}, {}};
    if (auto doc = base::json::parse(std::string(body))) {
        if (auto err = doc->root().find("error"); err && err->kind() == base::json::Kind::object) {
            e.code = textOf(err->find("code"));
            auto details = err->find("details");
            if (details && details->kind() == base::json::Kind::array && details->size() > 0) {
                base::json::Node first = *details->items().begin();
                if (first.kind() == base::json::Kind::object) e.message = textOf(first.find("message"));
            } else {
                e.message = textOf(err->find("message"));
            }
        }
    }
    if (e.message.empty()) e.message = base::format("HTTP %d", status);
    return e;
}

base::Result<std::string> Cloud::doRequest(base::http::Request req, ApiError* refused) const {
    setKey(req.headers, key);
    req.limit = limit;
    // Once the answer's head is in, a failure happened while reading the body.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    req.head = [answered, head = std::move(req.head)](const base::http::Response& r) -> base::Status {
        *answered = true;
        return head ? head(r) : base::Status();
    };
    auto resp = base::http::send(req);
    if (!resp) {
        if (*answered) return base::fail(resp.error());
        return base::fail(i18n::errorf("cloud_unreach", url, resp.error()));
    }
    if (resp->status == 200) return std::move(resp->body);
    ApiError e = apiError(resp->status, resp->body);
    base::Error err(e.message, &errRefused);
    if (refused) *refused = std::move(e);
    return base::fail(std::move(err));
}

Cloud newCloud(std::string_view url, std::string key, std::chrono::milliseconds limit) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return Cloud{std::string(url), std::move(key), limit};
}

base::Result<Cloud> cloud(const DataRoot& root, std::string_view url) {
    auto a = TRY(account::loadAccount(root));
    if (!a) return base::fail(i18n::tr("acc_none"));
    return newCloud(url, std::move(a->key));
}

}  // namespace cloud
