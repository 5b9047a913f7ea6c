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
        return std::tuple{json::field("app", &ManifestWire::app), json::field("root", &ManifestWire::root),
                          json::field("files", &ManifestWire::files), json::field("dirs", &ManifestWire::dirs)};
    }
};

}  // namespace

base::Result<std::string> manifestJson(const TableManifest& m) {
    ManifestWire w{m.app, m.root, m.files, std::nullopt};
    if (!m.dirs.empty()) w.dirs = m.dirs;
    return json::encode(w);
}

base::Status LocalTables::add(zip::Writer& z) const {
    std::string manifest = TRY(manifestJson(m));
    TRY(z.add("tables/manifest.json", manifest));
    for (const auto& [number, bytes] : raw) TRY(z.add("tables/up/" + std::to_string(number), bytes));
    for (const auto& [number, dump] : mdbs) TRY(z.add("tables/up/" + std::to_string(number) + ".json", dump));
    return {};
}

}  // namespace qid
