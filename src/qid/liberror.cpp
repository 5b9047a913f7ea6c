#include "qid/liberror.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "i18n.h"

namespace qid {

namespace {

struct UnitLine {
    base::json::Raw unit;
    std::string cabinet;
    std::string path;
    std::string stage;
    std::string msg;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("unit", &UnitLine::unit), base::json::field("cabinet", &UnitLine::cabinet),
                          base::json::field("path", &UnitLine::path), base::json::field("stage", &UnitLine::stage),
                          base::json::field("msg", &UnitLine::msg)};
    }
};

struct Detail {
    std::string message;
    std::vector<UnitLine> units;
    std::vector<base::json::Raw> failed;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("message", &Detail::message), base::json::field("units", &Detail::units),
                          base::json::field("failed", &Detail::failed)};
    }
};

std::string plainRaw(const base::json::Raw& r) {
    if (r.empty()) return "null";
    auto doc = base::json::parse(r.text);
    return doc ? plainText(doc->root()) : r.text;
}

}  // namespace

std::string plainText(const base::json::Node& n) {
    switch (n.kind()) {
        case base::json::Kind::string: return n.str();
        case base::json::Kind::number: {
            double v = 0;
            if (base::json::decodeInto(n, v)) return base::format("%v", v);
            return std::string(n.text());
        }
        default: return base::json::encode(base::json::Raw{std::string(n.text())}).value_or(std::string(n.text()));
    }
}

base::Error libError(int status, std::string_view body) {
    auto httpError = [&](std::string_view text) { return i18n::errorf("lib_http", status, text); };
    auto doc = base::json::parse(std::string(body));
    std::optional<base::json::Node> detail;
    if (doc && doc->root().kind() == base::json::Kind::object) detail = doc->root().find("detail");
    if (!detail) return httpError(base::strings::trim(body, " \t\r\n\v\f"));
    if (detail->kind() == base::json::Kind::string) return base::Error(detail->str());
    // A null detail (a failed job that gave none) has nothing to show but the status.
    if (detail->isNull()) return httpError(detail->text());
    Detail d;
    if (detail->kind() != base::json::Kind::object || !base::json::decodeInto(*detail, d) || d.message.empty())
        return httpError(detail->text());
    std::string text = d.message;
    for (const UnitLine& u : d.units)
        text +=
            "\n" + i18n::tr("qid_unit_line", plainRaw(u.unit), u.cabinet.empty() ? u.path : u.cabinet, u.stage, u.msg);
    for (const base::json::Raw& f : d.failed) text += "\n" + plainRaw(f);
    return base::Error(std::move(text));
}

}  // namespace qid
