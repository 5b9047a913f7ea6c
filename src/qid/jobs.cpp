#include "qid/jobs.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "i18n.h"

namespace qid {

namespace {

using base::fail;
using std::chrono::steady_clock;

std::string jobsUrl(std::string_view base) {
    return std::string(base) + "/api/v1/qid/jobs";
}
std::string jobUrl(std::string_view base, std::string_view id) {
    return jobsUrl(base) + "/" + base::http::escapeSegment(id);
}

base::http::Request keyed(std::string method, std::string url, std::string_view key, std::chrono::milliseconds limit) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"X-API-Key", std::string(key)}};
    req.limit = limit;
    return req;
}

}  // namespace

base::Result<std::string> getQidJob(const Context& ctx, std::string_view base, std::string_view key,
                                    std::string_view id, const JobTiming& t) {
    std::optional<steady_clock::time_point> firstFailure;
    for (;;) {
        if (ctx->wait(t.pollEvery)) return fail(errQidCancelled);
        auto req = keyed("GET", jobUrl(base, id), key, t.pollLimit);
        req.cancel = ctx;
        auto answer = base::http::send(req);
        if (ctx->cancelled()) return fail(errQidCancelled);
        if (answer) {
            if (answer->status == 200) return std::move(answer->body);
            return fail(libError(answer->status, answer->body));
        }
        auto now = steady_clock::now();
        if (!firstFailure) firstFailure = now;
        if (now - *firstFailure > t.pollOffline)
            return fail(i18n::errorf("qid_offline", base, t.pollOffline, id, answer.error()));
    }
}

base::Result<base::json::Raw> pollQid(const Context& ctx, std::string_view base, std::string_view key,
                                      std::string_view id, std::string first, const Progress& progress,
                                      const JobTiming& t) {
    auto deadline = steady_clock::now() + t.jobTimeout;
    std::string snapshot = std::move(first);
    for (;;) {
        auto outcome = TRY(jobOutcome(snapshot));
        if (outcome) return std::move(*outcome);
        if (progress) progress(snapshot);
        if (steady_clock::now() > deadline) return fail(i18n::errorf("qid_timeout", t.jobTimeout, id));
        snapshot = TRY(getQidJob(ctx, base, key, id, t));
    }
}

base::Result<base::json::Raw> uploadQid(const Context& ctx, std::string_view base, std::string_view key,
                                        std::string archive, const Progress& progress, const JobTiming& t) {
    auto req = keyed("POST", jobsUrl(base), key, t.uploadLimit);
    req.headers.emplace_back("Content-Type", "application/zip");
    req.body = std::move(archive);
    req.cancel = ctx;
    auto answer = base::http::send(req);
    if (!answer) {
        if (ctx->cancelled()) return fail(errQidCancelled);
        return fail(i18n::errorf("lib_unreach", base, answer.error()));
    }
    if (answer->status != 200 && answer->status != 202) return fail(libError(answer->status, answer->body));

    auto job = base::json::decode<QidJob>(answer->body);
    if (!job || job->job.empty()) return fail(i18n::errorf("qid_no_job", answer->body));
    auto result = pollQid(ctx, base, key, job->job, std::move(answer->body), progress, t);
    if (!result && result.error().is(errQidCancelled)) {
        cancelQidJob(base, key, job->job, t);
        return fail(errQidCancelled);
    }
    return result;
}

void cancelQidJob(std::string_view base, std::string_view key, std::string_view id, const JobTiming& t) {
    auto req = keyed("DELETE", jobUrl(base, id), key, t.cancelLimit);
    req.sink = [](std::string_view) { return base::Status{}; };  // the answer's body is not read
    auto answer = base::http::send(req);
    if (!answer)
        base::logf("Joinwright 图纸任务 %s 取消没发出去：%v", id, answer.error());
    else if (answer->status == 200)
        base::logf("Joinwright 图纸任务 %s 已取消", id);
    else
        base::logf("Joinwright 图纸任务 %s 取消：tess-lib 回 HTTP %d", id, answer->status);
}

}  // namespace qid
