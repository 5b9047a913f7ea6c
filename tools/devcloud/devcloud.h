// What the parts of the local cloud share: the answers in the cloud's own form, the switchable
// misbehaviour of endpoints, and the registration of the nesting cloud's exchange endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/httpserver.h"
#include "base/json.h"

namespace devcloud {

// A JSON answer, never cached.
base::http::ServerResponse jsonAnswer(int status, std::string body);

// The cloud's error body: {"error": {"code": ..., "message": ...}}.
base::http::ServerResponse errorAnswer(int status, std::string_view code, std::string_view message);

// What an endpoint does instead of its work, set by POST /dev/misbehave.
struct Misbehave {
    std::string path;
    // "slow", "500", "notjson"; for the drawing service's /api/v1/qid/jobs also what the jobs made
    // from now on do: "failed", "failed-units", "stall", "cancelled"; "off" removes the setting
    std::string mode;
    int64_t seconds = 30;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("path", &Misbehave::path), base::json::field("mode", &Misbehave::mode),
                          base::json::field("seconds", &Misbehave::seconds)};
    }
};

class Misbehaviour {
public:
    // POST /dev/misbehave {"path", "mode", "seconds"}.
    base::http::ServerResponse control(const base::http::ServerRequest& req);
    // The handler, doing whatever misbehaviour is set for the request's path first.
    base::http::Handler wrap(base::http::Handler h);
    // The setting for `path`, if any.
    std::optional<Misbehave> setting(const std::string& path);

private:
    std::mutex mu_;
    std::map<std::string, Misbehave> settings_;
};

// The release that GET /v1/shell announces, and its program file when there is one.
struct ReleaseFile {
    std::string version;
    std::shared_ptr<const std::string> bytes;  // null: announced without a file (its download is 404)
    std::string sha256;                        // of `bytes` (of nothing without a file), lower-case hex
};

struct ExchangeOptions {
    std::string key;           // the one API key that the keyed endpoints accept
    std::string dataDir;       // where received uploads are kept (<dataDir>/uploads), created
    std::string uploadsFiles;  // the JSON answer of GET /v1/uploads/files, checked by loadUploadsFiles
    ReleaseFile release;
};

// Reads and checks the description of uploadable files ({"patterns": [...], "formats": {...}});
// gives it in compact form and the format names.
struct UploadsFiles {
    std::string body;
    std::vector<std::string> formats;
};
base::Result<UploadsFiles> loadUploadsFiles(std::string_view path);

// The release file to announce as `version`: the version must be a usable path element.
base::Result<ReleaseFile> loadRelease(std::string_view file, std::string_view version);

// Registers the nesting cloud's exchange: GET /v1/uploads/files, POST /v1/uploads,
// GET /v1/jobs/<job>/export/<machine>.zip, GET /v1/shell and the release download. Each obeys
// `misbehaviour`.
void addExchange(base::http::Server& server, const ExchangeOptions& options, Misbehaviour& misbehaviour);

struct DrawingsOptions {
    std::string key;      // the one API key the drawing service accepts
    std::string dataDir;  // received archives and job states go to <dataDir>/qid, created
};

// Registers the drawing service (drawings.cpp): POST /api/v1/qid/jobs, GET and DELETE
// /api/v1/qid/jobs/<job>, POST /api/v1/qid/tables/check. Each obeys `misbehaviour`.
base::Status addDrawings(base::http::Server& server, const DrawingsOptions& options, Misbehaviour& misbehaviour);

}  // namespace devcloud
