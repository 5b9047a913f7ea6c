// Jobs of the drawing service: the job archive is posted, the job is polled with fixed pauses and a
// bounded tolerance for a lost connection until it is done, has failed or was cancelled, every
// record of a job still under way goes to a progress callback, a cancelled job is dropped at the
// service, and the service's error bodies become readable messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace qid {

// The timing of a job. The defaults are the service's contract; tests shorten them.
struct JobTiming {
    std::chrono::milliseconds pollEvery{1500};               // pause before every poll
    std::chrono::milliseconds pollOffline{std::chrono::minutes(2)};  // polls failing to reach the service
    std::chrono::milliseconds jobTimeout{std::chrono::minutes(30)};  // under way, from the start of polling
    std::chrono::milliseconds uploadLimit{std::chrono::minutes(5)};  // the POST of the archive
    std::chrono::milliseconds pollLimit{std::chrono::seconds(30)};   // each GET of the job
    std::chrono::milliseconds cancelLimit{std::chrono::seconds(15)}; // the DELETE of a cancelled job
};

// Returned by every step of an import that was cancelled. Callers recognise it by identity
// (`err.is(errQidCancelled)`); it never reaches the user as it is.
extern const base::Error errQidCancelled;

// The cancellation of one import: cancelling it aborts a running request and ends a wait at once.
using Context = std::shared_ptr<base::http::Cancel>;

// Gets the bytes of each job record still under way, exactly as the service sent them, on the
// calling thread; it must not block.
using Progress = std::function<void(std::string_view record)>;

// The failure of a failed job.
struct JobFailure {
    int64_t status = 0;       // an HTTP-like status
    base::json::Raw detail;   // any JSON value, kept as it is

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("status", &JobFailure::status),
                          base::json::field("detail", &JobFailure::detail)};
    }
};

// A job record as the service sends it.
struct QidJob {
    std::string job;
    std::string state;  // "done", "failed", "cancelled", or anything else while under way
    base::json::Raw result;  // empty when the record has none (JSON null is the text "null")
    std::optional<JobFailure> error;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("job", &QidJob::job), base::json::field("state", &QidJob::state),
                          base::json::field("result", &QidJob::result), base::json::field("error", &QidJob::error)};
    }
};

// Posts the archive to the service and follows the job to its end; the job's result as raw JSON.
// A cancellation during the POST returns errQidCancelled with no job to drop; a job that ends
// cancelled (by the context or by the service) is dropped with cancelQidJob first. `ctx` is never
// null.
base::Result<base::json::Raw> uploadQid(const Context& ctx, std::string_view base, std::string_view key,
                                        std::string archive, const Progress& progress, const JobTiming& t = {});

// Follows the job `id` from its record `first` (the POST's answer) until it is done, has failed,
// was cancelled, has stayed under way longer than the job time limit, or the service cannot be
// reached for longer than the offline tolerance.
base::Result<base::json::Raw> pollQid(const Context& ctx, std::string_view base, std::string_view key,
                                      std::string_view id, std::string first, const Progress& progress,
                                      const JobTiming& t = {});

// One poll after the pause: the record of the job as sent. Attempts that do not reach the service
// are repeated after the pause until the offline tolerance has passed since the first of them; an
// answer with a failing status fails at once.
base::Result<std::string> getQidJob(const Context& ctx, std::string_view base, std::string_view key,
                                    std::string_view id, const JobTiming& t = {});

// Asks the service to drop the job, with a context of its own (never the cancelled import's). It
// only writes a log line about the outcome.
void cancelQidJob(std::string_view base, std::string_view key, std::string_view id, const JobTiming& t = {});

// The error of a failing answer of the service: a `detail` string is the message itself; the
// object form gives its message, a line per unit and a line per further failed item; anything
// else is lib_http with the status.
base::Error libError(int64_t status, std::string_view body);

// The plain text form of a JSON value in messages: a string without quotes, a number in its
// shortest form (3, 2.5), true, false and null as such, an array or object as its compact JSON
// text. A text that is not JSON stays as it is.
std::string plainText(std::string_view json);

}  // namespace qid
