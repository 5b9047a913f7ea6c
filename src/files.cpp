#include "files.h"

#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "i18n.h"

namespace files {

std::string tempName(std::string_view path, std::chrono::system_clock::time_point now) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    std::string b36;
    do {
        b36.insert(b36.begin(), digits[u % 36]);
        u /= 36;
    } while (u);
    if (ns < 0) b36.insert(b36.begin(), '-');
    return std::string(path) + "." + b36 + ".tmp";
}

base::Status makeDirs(std::string_view dir) {
    std::error_code ec;
    std::filesystem::create_directories(base::fs::path(dir), ec);
    if (ec) return base::fail(base::format("mkdir %s: %s", dir, ec.message()));
    return {};
}

base::Status ensureShared(std::string_view dir) {
    std::error_code ec;
    auto status = std::filesystem::status(base::fs::path(dir), ec);
    if (ec || !std::filesystem::exists(status)) {
        if (auto made = makeDirs(dir); !made) return made;
        return grantUsersModify(dir);
    }
    if (std::filesystem::is_directory(status)) return {};
    return base::fail(i18n::errorf("not_dir", dir));
}

}  // namespace files
