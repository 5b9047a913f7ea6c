// Drawing files of the CAD application (.qid): compound files whose root holds the summary
// information, "Contents" and "DocProperties". Reading one checks that the one supported release
// saved it and takes out the two streams the drawing service needs; the job archive packs them
// with a short description (and, when asked, the local data tables) for a drawing job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "qid/cfb.h"
#include "qid/tables.h"

namespace qid {

// The only application name accepted in a drawing's summary information.
inline constexpr std::string_view kSupportedApp = "JoinwrightPro111";
// The summary information property set stream.
inline constexpr std::string_view kSummaryStream = "\x05SummaryInformation";

// One drawing as read from disk.
struct QidDoc {
    std::string path;  // exactly as given
    std::string name;  // the last path element without its extension
    std::string app;   // the application name from the summary information
    int64_t size = 0;  // the file's length in bytes
    std::string contents;
    std::string docprops;
};

// Reads the drawing at `path`: a compound file, saved by the supported release, with both
// content streams. A read failure is the file system's own error; the others name the file.
base::Result<QidDoc> readQid(std::string_view path);

// The application name in the file's summary information.
base::Result<std::string> qidAppName(const Cfb& c);
// The application name (property 18) of the first property set of a summary information stream,
// with trailing zero characters removed.
base::Result<std::string> parseAppName(std::string_view si);

// The job archive: "Contents", "DocProperties" and "meta.json", then the local tables' entries
// when `lt` is given. Every entry is Deflate-compressed, without a time.
base::Result<std::string> qidPackage(const QidDoc& d, const LocalTables* lt = nullptr);

// meta.json of the job archive (compact, keys in sorted order).
struct QidMeta {
    std::string app;
    std::string file;
    std::string name;
    int64_t size = 0;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("app", &QidMeta::app), base::json::field("file", &QidMeta::file),
                          base::json::field("name", &QidMeta::name), base::json::field("size", &QidMeta::size)};
    }
};

}  // namespace qid
