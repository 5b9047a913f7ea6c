#include "qid/drawing.h"

#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/le.h"
#include "base/utf8.h"
#include "base/zip.h"
#include "i18n.h"

namespace qid {

using base::fail;
using base::Result;
using base::le::get16;
using base::le::get32;

namespace {

// FMTID_SummaryInformation as it is stored.
constexpr std::string_view kFmtidSummary{"\xE0\x85\x9F\xF2\xF9\x4F\x68\x10\xAB\x91\x08\x00\x2B\x27\xB3\xD9", 16};
constexpr size_t kSetHeader = 48;  // byte order ... offset of the first set
constexpr uint32_t kPropCodePage = 1;
constexpr uint32_t kPropAppName = 18;
constexpr uint16_t kTypeString8 = 30;
constexpr uint16_t kTypeString16 = 31;
constexpr uint16_t kCodePageUtf16 = 1200;

// The application name's value at `p` (inside `si`, at least 8 bytes before the end).
Result<std::string> appValue(std::string_view si, uint64_t p, uint16_t codePage) {
    uint16_t type = get16(si, p);
    uint64_t n = get32(si, p + 4);
    if (type == kTypeString8 && codePage != kCodePageUtf16) {
        if (si.size() < p + 8 + n) return fail(i18n::errorf("si_app_out"));
        return std::string(si.substr(p + 8, n));
    }
    if (type != kTypeString8 && type != kTypeString16) return fail(i18n::errorf("si_app_type", type));
    uint64_t units = type == kTypeString16 ? n : n / 2;
    if (si.size() < p + 8 + 2 * units) return fail(i18n::errorf("si_app_out"));
    std::u16string u(units, u'\0');
    for (uint64_t i = 0; i < units; ++i) u[i] = static_cast<char16_t>(get16(si, p + 8 + 2 * i));
    return base::utf8::fromUtf16(u);
}

// The file name without its extension (from the last "."; a name without one stays whole).
std::string withoutExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

Result<std::string> parseAppName(std::string_view si) {
    if (si.size() < kSetHeader || get16(si, 0) != 0xFFFE) return fail(i18n::errorf("si_not_set"));
    if (si.substr(28, 16) != kFmtidSummary) return fail(i18n::errorf("si_not_summary"));
    uint64_t a = get32(si, 44);
    if (si.size() < a + 8) return fail(i18n::errorf("si_set_out"));
    uint32_t count = get32(si, a + 4);
    uint16_t codePage = 0;
    std::optional<uint64_t> app;
    // The whole table first: a code page listed after the name still applies to it.
    for (uint64_t i = 0; i < count; ++i) {
        if (si.size() < a + 8 * i + 16) return fail(i18n::errorf("si_table_out"));
        uint32_t id = get32(si, a + 8 + 8 * i);
        uint64_t p = a + get32(si, a + 12 + 8 * i);
        if (si.size() < p + 8) return fail(i18n::errorf("si_prop_out", id));
        if (id == kPropCodePage) codePage = get16(si, p + 4);
        if (id == kPropAppName) app = p;
    }
    if (!app) return fail(i18n::errorf("si_no_app"));
    std::string name = TRY(appValue(si, *app, codePage));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

Result<std::string> qidAppName(const Cfb& c) {
    std::string si = TRY(c.stream(kSummaryStream));
    return parseAppName(si);
}

Result<QidDoc> readQid(std::string_view path) {
    std::string bytes = TRY(base::fs::readFile(path));
    std::string base = base::fs::utf8(base::fs::path(path).filename());
    auto c = openCFB(bytes);
    if (!c) return fail(i18n::errorf("qid_file_err", base, c.error()));
    QidDoc d{.path = std::string(path), .name = withoutExtension(base), .size = static_cast<int64_t>(bytes.size())};
    auto app = qidAppName(*c);
    if (!app) return fail(i18n::errorf("qid_no_app", base, app.error()));
    d.app = std::move(*app);
    if (d.app != kSupportedApp) return fail(i18n::errorf("qid_version", base, d.app, kSupportedApp));
    auto contents = c->stream("Contents");
    if (!contents) return fail(i18n::errorf("qid_file_err", base, contents.error()));
    d.contents = std::move(*contents);
    auto docprops = c->stream("DocProperties");
    if (!docprops) return fail(i18n::errorf("qid_file_err", base, docprops.error()));
    d.docprops = std::move(*docprops);
    return d;
}

Result<std::string> qidPackage(const QidDoc& d, const LocalTables* lt) {
    std::string meta = TRY(base::json::encode(QidMeta{.app = d.app, .file = d.path, .name = d.name, .size = d.size}));
    base::zip::Writer z;
    TRY(z.add("Contents", d.contents));
    TRY(z.add("DocProperties", d.docprops));
    TRY(z.add("meta.json", meta));
    if (lt) TRY(lt->add(z));
    return z.finish();
}

}  // namespace qid
