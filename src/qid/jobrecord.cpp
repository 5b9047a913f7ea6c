#include "qid/jobrecord.h"

#include <utility>

#include "base/utf8.h"
#include "i18n.h"

namespace qid {

const base::Error errQidCancelled("qid import cancelled");

namespace {

using base::fail;

// The error of a record in state "failed": the failure's detail goes through libError as the body
// {"detail": ...}. A failure without a detail (or with a null one) gives no reason.
base::Error failedJob(const QidJob& job, std::string_view snapshot) {
    if (!job.error || job.error->detail.empty() || job.error->detail.text == "null")
        return i18n::errorf("qid_no_reason", snapshot);
    return libError(job.error->status, "{\"detail\":" + job.error->detail.text + "}");
}

std::string callScript(std::string_view global, std::string_view argument) {
    std::string js = "typeof ";
    js += global;
    js += " === 'function' && ";
    js += global;
    js += "(";
    js += argument;
    js += ")";
    return js;
}

}  // namespace

base::Result<std::optional<base::json::Raw>> jobOutcome(std::string_view record) {
    auto job = base::json::decode<QidJob>(record);
    if (!job) return fail(i18n::errorf("qid_bad_job", record));
    if (job->state == "done") {
        if (job->result.empty()) return fail(i18n::errorf("qid_no_result", record));
        return std::optional<base::json::Raw>(std::move(job->result));
    }
    if (job->state == "failed") return fail(failedJob(*job, record));
    if (job->state == "cancelled") return fail(errQidCancelled);
    return std::nullopt;
}

std::optional<std::string> progressScript(std::string_view record) {
    if (!base::json::parse(std::string(record))) return std::nullopt;
    // Bytes that are not UTF-8 can only stand inside strings, so their replacement keeps the JSON.
    if (base::utf8::valid(record)) return callScript("qidProgress", record);
    return callScript("qidProgress", base::utf8::sanitize(record));
}

}  // namespace qid
