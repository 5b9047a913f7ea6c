#include "qid/jobrecord.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n.h"

namespace qid {

const base::Error errQidCancelled("qid import cancelled");

namespace {

using base::fail;

// White space as the service's bodies may carry it around their text.
constexpr std::string_view kSpace = " \t\r\n\v\f";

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

std::optional<std::string> progressScript(std::string_view record) {
    if (!base::json::parse(std::string(record))) return std::nullopt;
    // Bytes that are not UTF-8 can only stand inside strings, so their replacement keeps the JSON.
    if (base::utf8::valid(record)) return callScript("qidProgress", record);
    return callScript("qidProgress", base::utf8::sanitize(record));
}

}  // namespace qid
