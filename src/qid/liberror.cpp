#include "qid/liberror.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n.h"

namespace qid {

namespace {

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
                          base::json::field("path", &UnitProblem::path),
                          base::json::field("stage", &UnitProblem::stage), base::json::field("msg", &UnitProblem::msg)};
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

base::Error httpError(int64_t status, std::string_view text) {
    return i18n::errorf("lib_http", status, text);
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

}  // namespace qid
