// Requests to the nesting cloud on behalf of the stored account. `Cloud` attaches the key, sends,
// reads the whole answer and turns every failure into an error whose message the page can show as
// it is; the areas that upload drawings and write exports hand it their prepared requests and never
// look at status codes themselves.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "context.h"

namespace cloud {

// One whole exchange: connecting, sending, waiting, reading the body.
inline constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(600);

// The cloud's refusal of a request (any status but 200).
struct ApiError {
    int status = 0;
    std::string code;     // the cloud's error code; empty when the answer had none
    std::string message;  // for the user: never empty
};

// The refusal that an answer with `status` and `body` stands for: error.code, and as the message
// the first entry of error.details (when it has any) or error.message, else "HTTP <status>".
// A body that is not JSON or not of that shape leaves code and message to those defaults.
ApiError apiError(int status, std::string_view body);

// Wrapped by the error of every refusal, so callers can tell a refusal from other failures with
// `err.is(cloud::errRefused)`. The error's own text is the refusal's message alone.
extern const base::Error errRefused;

struct Cloud {
    std::string url;  // the cloud's base URL without trailing "/"
    std::string key;  // the account's API key
    std::chrono::milliseconds limit = kLimit;

    // Sends a prepared request (method, URL, body, headers) with the account's key and returns the
    // body of a 200 answer. A cloud that cannot be reached fails with cloud_unreach; an answer that
    // breaks off while its body is read fails with the client's error unchanged; any other status
    // fails with the refusal's message (and fills `refused` when given).
    base::Result<std::string> doRequest(base::http::Request req, ApiError* refused = nullptr) const;
};

// A client for the cloud at `url` (trailing "/" removed) with the account's key.
Cloud newCloud(std::string_view url, std::string key, std::chrono::milliseconds limit = kLimit);

// The client for the account stored in the data root: fails with the account's own error, or with
// acc_none when the computer has no account.
base::Result<Cloud> cloud(const DataRoot& root, std::string_view url);

}  // namespace cloud
