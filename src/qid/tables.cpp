#include "qid/tables.h"

#include <utility>

namespace qid {

namespace {

struct ManifestWire {
    std::string app;
    std::string root;
    std::vector<TableFile> files;
    std::optional<std::vector<std::string>> dirs;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("app", &ManifestWire::app), base::json::field("root", &ManifestWire::root),
                          base::json::field("files", &ManifestWire::files),
                          base::json::field("dirs", &ManifestWire::dirs)};
    }
};

}  // namespace

base::Result<std::string> manifestJson(const TableManifest& m) {
    ManifestWire w{m.app, m.root, m.files, std::nullopt};
    if (!m.dirs.empty()) w.dirs = m.dirs;
    return base::json::encode(w);
}

base::Status LocalTables::add(base::zip::Writer& z) const {
    std::string manifest = TRY(manifestJson(m));
    TRY(z.add("tables/manifest.json", manifest));
    for (const auto& [number, bytes] : raw) TRY(z.add("tables/up/" + std::to_string(number), bytes));
    for (const auto& [number, dump] : mdbs) TRY(z.add("tables/up/" + std::to_string(number) + ".json", dump));
    return {};
}

}  // namespace qid
