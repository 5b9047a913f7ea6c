#include "qid/jobs.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "i18n.h"

namespace qid {

const base::Error errQidCancelled("qid import cancelled");

namespace {

using base::fail;
using std::chrono::steady_clock;

// White space as the service's bodies may carry it around their text.
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string jobsUrl(std::string_view base) { return std::string(base) + "/api/v1/qid/jobs"; }
std::string jobUrl(std::string_view base, std::string_view id) {
    return jobsUrl(base) + "/" + base::http::escapeSegment(id);
}

base::http::Request keyed(std::string method, std::string url, std::string_view key,
                          std::chrono::milliseconds limit) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"X-API-Key", std::string(key)}};
    req.limit = limit;
    return req;
}

// One problem of a unit (a cabinet) in the object form of `detail`.
struct UnitProblem {
    base::json::Raw unit;
    std::string cabinet;
    std::string path;
    std::string stage;
    std::string msg;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("unit", &UnitProblem::unit),
                          base::json::field("cabinet", &UnitProblem::cabinet),
                          base::json::field("path", &UnitProblem::path), base::json::field("stage", &UnitProblem::stage),
                          base::json::field("msg", &UnitProblem::msg)};
    }
};

// The object form of `detail`.
struct DetailObject {
    std::string message;
    std::vector<UnitProblem> units;
    std::vector<base::json::Raw> failed;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("message", &DetailObject::message),
                          base::json::field("units", &DetailObject::units),
                          base::json::field("failed", &DetailObject::failed)};
    }
};

base::Error httpError(int64_t status, std::string_view text) { return i18n::errorf("lib_http", status, text); }

// The error of a record in state "failed": the failure's detail goes through libError as the body
// {"detail": ...}. A failure without a detail (or with a null one) gives no reason.
base::Error failedJob(const QidJob& job, std::string_view snapshot) {
    if (!job.error || job.error->detail.empty() || job.error->detail.text == "null")
        return i18n::errorf("qid_no_reason", snapshot);
    return libError(job.error->status, "{\"detail\":" + job.error->detail.text + "}");
}

}  // namespace

std::string plainText(std::string_view json) {
    auto doc = base::json::parse(std::string(json));
    if (!doc) return std::string(json);
    base::json::Node n = doc->root();
    switch (n.kind()) {
    case base::json::Kind::string: return n.str();
    case base::json::Kind::number: {
        std::string_view digits = n.text();
        double v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec != std::errc()) return std::string(digits);
        return base::format("%v", v);
    }
    case base::json::Kind::null:
    case base::json::Kind::boolean: return std::string(n.text());
    case base::json::Kind::array:
    case base::json::Kind::object: break;
    }
    return base::json::encode(base::json::Raw{std::string(n.text())}).value_or(std::string(n.text()));
}

base::Error libError(int64_t status, std::string_view body) {
    auto doc = base::json::parse(std::string(body));
    std::optional<base::json::Node> detail;
    if (doc && doc->root().kind() == base::json::Kind::object) detail = doc->root().find("detail");
    if (!detail || detail->isNull()) return httpError(status, base::strings::trim(body, kSpace));
    if (detail->kind() == base::json::Kind::string) return base::Error(detail->str());

    auto d = base::json::decode<DetailObject>(*detail);
    if (!d || d->message.empty()) return httpError(status, detail->text());
    std::string text = d->message;
    for (const UnitProblem& u : d->units)
        text += "\n" + i18n::tr("qid_unit_line", plainText(u.unit.text), u.cabinet.empty() ? u.path : u.cabinet,
                                u.stage, u.msg);
    for (const base::json::Raw& f : d->failed) text += "\n" + plainText(f.text);
    return base::Error(std::move(text));
}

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
        auto job = base::json::decode<QidJob>(snapshot);
        if (!job) return fail(i18n::errorf("qid_bad_job", snapshot));
        if (job->state == "done") {
            if (job->result.empty()) return fail(i18n::errorf("qid_no_result", snapshot));
            return std::move(job->result);
        }
        if (job->state == "failed") return fail(failedJob(*job, snapshot));
        if (job->state == "cancelled") return fail(errQidCancelled);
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
