// What every area is given instead of loose strings: the machine-wide data root with every path
// inside it, and the addresses of the three remote services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"

// The shared folder of the machine (the `data` option; %ProgramData%\Tessary by default), open to
// all users. Settings and the account are read from it afresh for each use.
class DataRoot {
public:
    // The largest file read from the data root (settings, key, instance file): far above any file
    // the program writes there, far below what would strain the memory of a start.
    static constexpr uint64_t kFileLimit = 16u << 20;

    explicit DataRoot(std::string dir) : dir_(std::move(dir)) {}

    const std::string& dir() const { return dir_; }
    std::string account() const { return join(dir_, "account.json"); }  // the protected key
    std::string nesting() const { return join(dir_, "nesting"); }
    std::string local() const { return join(nesting(), "local.json"); }      // the local settings
    std::string instanceFile() const { return join(nesting(), "shell.json"); }  // where the running copy listens
    std::string logs() const { return join(nesting(), "logs"); }             // the daily log files

private:
    static std::string join(std::string_view dir, std::string_view name) {
        return base::fs::utf8(base::fs::path(dir) / base::fs::path(name));
    }

    std::string dir_;
};

// The addresses of the remote services, without trailing "/".
struct Services {
    std::string cloud;     // the nesting cloud (its page is <cloud>/ui/)
    std::string exports;   // the export service (key check)
    std::string drawings;  // the drawing service (drawing import jobs)
};
