// The local data tables of the CAD installation as they travel with a drawing job: where its
// Table folder is (the CAD application's registry settings), the listing of that folder (the
// manifest), the JSON dump of an Access database, the drawing service's check of the manifest,
// and the prepared upload set, whose entries go into the job archive after the drawing's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/zip.h"

namespace qid {

// One regular file under the Table folder.
struct TableFile {
    std::string path;  // relative to the Table folder, "/" between the parts
    int64_t size = 0;  // bytes read while hashing
    std::string sha1;  // 40 lower-case hexadecimal digits

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("path", &TableFile::path), base::json::field("size", &TableFile::size),
                          base::json::field("sha1", &TableFile::sha1)};
    }
};

// The listing of the Table folder. A file's position in `files` is its number in the upload set.
struct TableManifest {
    std::string app;   // the drawing's application name
    std::string root;  // the Table folder's full path as found
    std::vector<TableFile> files;
    std::vector<std::string> dirs;  // every folder under the root, in walk order
};

// The manifest's wire and archive form: compact, `dirs` null when there are no folders.
base::Result<std::string> manifestJson(const TableManifest& m);

// The prepared upload set: the manifest as sent, the bytes of each needed plain file and the JSON
// dump of each needed database, both by file number.
struct LocalTables {
    TableManifest m;
    std::map<size_t, std::string> raw;
    std::map<size_t, std::string> mdbs;

    // Writes "tables/manifest.json", then "tables/up/<number>" for each plain file, then
    // "tables/up/<number>.json" for each database dump. The first failure ends it.
    base::Status add(base::zip::Writer& z) const;
};

// The Table folder of the installation that saved drawings of `app`, read from the CAD
// application's settings (the user's key first, then the machine's; 32-bit view), and the text
// telling where it came from (for the log only).
struct TableDir {
    std::string dir;
    std::string where;
};
base::Result<TableDir> locateTableDir(std::string_view app);

// Lists every regular file under `root` with its size and SHA-1 (links and special entries are
// skipped): folders in byte order of their names, each folder before its contents.
base::Result<TableManifest> scanTableDir(std::string_view app, std::string_view root);

// The 32-bit Windows PowerShell that reads Access databases (Windows only).
base::Result<std::string> powershell32();

// The JSON dump of the Access database at `path`: {"tables": [{"name", "columns", "types",
// "rows"}, ...]}. The database is only read; nothing stays behind.
base::Result<std::string> dumpMdb(std::string_view path);

// One stage report of prepareLocalTables: a JSON object with "stage", "root" and the stage's own
// members. The callback owns it and may add members of its own before passing it on; it is
// called on the calling thread and must not block.
using TableStage = std::function<void(nlohmann::json report)>;

// Sends the manifest to the drawing service at `base` and returns the relative paths it needs.
base::Result<std::vector<std::string>> checkTables(std::string_view base, std::string_view key, const TableManifest& m);

// Scans `root`, asks the drawing service which files it needs and prepares them: plain files read
// again and checked against their digest, databases as their JSON dump. Reports "scan", "check",
// "mdb" (per database) and "pack" through `step`.
base::Result<LocalTables> prepareLocalTables(std::string_view base, std::string_view key, std::string_view app,
                                             std::string_view root, const TableStage& step);

}  // namespace qid
