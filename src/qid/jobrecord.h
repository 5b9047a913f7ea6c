// The drawing service's answers as the import reads them: job records and what each one means
// for the job, the service's error bodies as messages, and a job record as the page's progress
// script. Nothing here talks to the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "qid/liberror.h"

namespace qid {

// Returned by every step of an import that was cancelled. Callers recognise it by identity
// (`err.is(errQidCancelled)`); it never reaches the user as it is.
extern const base::Error errQidCancelled;

// The failure of a failed job.
struct JobFailure {
    int64_t status = 0;      // an HTTP-like status
    base::json::Raw detail;  // any JSON value, kept as it is

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("status", &JobFailure::status),
                          base::json::field("detail", &JobFailure::detail)};
    }
};

// A job record as the service sends it.
struct QidJob {
    std::string job;
    std::string state;       // "done", "failed", "cancelled", or anything else while under way
    base::json::Raw result;  // empty when the record has none (JSON null is the text "null")
    std::optional<JobFailure> error;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("job", &QidJob::job), base::json::field("state", &QidJob::state),
                          base::json::field("result", &QidJob::result), base::json::field("error", &QidJob::error)};
    }
};

// What a job record says: the job's result when it is done, nothing while it is under way, or the
// job's end as an error: errQidCancelled, the failure's message (through libError), qid_no_result,
// qid_no_reason or qid_bad_job. States compare exactly.
base::Result<std::optional<base::json::Raw>> jobOutcome(std::string_view record);

// The page's script for one job record, the record placed byte for byte: whitespace and member
// order as the service sent them. A record must be one JSON value (an expression and nothing else);
// one that is not gives nothing. Bytes that are not UTF-8 are replaced by U+FFFD, so that the
// script (and the scripts queued with it) reaches the page whole.
std::optional<std::string> progressScript(std::string_view record);

}  // namespace qid
