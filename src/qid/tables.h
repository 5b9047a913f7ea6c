// The local data tables of the CAD installation as they travel with a drawing job: the listing of
// its Table folder (the manifest) and the prepared upload set, whose entries go into the job
// archive after the drawing's own. The scan of the folder and the preparation of the set fill
// these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

}  // namespace qid
