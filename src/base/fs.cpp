#include "base/fs.h"

#include <cstdint>
#include <filesystem>

#include "base/format.h"

namespace base::fs {

const Error errNotFound("file does not exist");
const Error errNotRegular("not a regular file");
const Error errTooLarge("the file is too large");

std::function<Status(std::string_view step, std::string_view path)> writeAtomicProbe;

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

Status makeDirs(std::string_view dir) {
    std::error_code ec;
    std::filesystem::create_directories(path(dir), ec);
    if (ec) return fail(format("mkdir %s: %s", dir, ec.message()));
    return {};
}

}  // namespace base::fs
