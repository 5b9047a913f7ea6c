#include "base/fs.h"

#include <cstdint>
#include <filesystem>
#include <random>

#include "base/format.h"

namespace base::fs {

const Error errNotFound("file does not exist");
const Error errNotRegular("not a regular file");
const Error errTooLarge("the file is too large");

std::function<Status(std::string_view step, std::string_view path)> writeAtomicProbe;

Status detail::probe(std::string_view step, std::string_view path) {
    return writeAtomicProbe ? writeAtomicProbe(step, path) : Status{};
}

namespace {

// `v` in base 36, `width` digits with leading zeros (only the low digits when it needs more).
std::string base36(uint64_t v, size_t width) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(width, '0');
    for (size_t i = width; i-- > 0; v /= 36) s[i] = digits[v % 36];
    return s;
}

}  // namespace

std::string tempName(std::string_view path, std::chrono::system_clock::time_point now) {
#ifdef _WIN32
    size_t cut = path.find_last_of("\\/");
#else
    size_t cut = path.rfind('/');
#endif
    std::string_view folder = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
    // 13 base-36 digits hold every nanosecond count of 64 bits; the random part tells apart writers
    // of the same instant and keeps the name from being guessed.
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::random_device random;
    uint64_t r = (uint64_t{random()} << 32) | random();
    return std::string(folder) + ".ombrel-" + base36(static_cast<uint64_t>(ns), 13) + base36(r, 8) + ".tmp";
}

Status writeAtomic(std::string_view path, std::string_view data) {
    std::string tmp = tempName(path, std::chrono::system_clock::now());
    TRY(writeNew(tmp, data));
    Status st = detail::probe("rename", path);
    if (st) st = renameOver(tmp, path);
    if (!st) {
        std::error_code ec;
        std::filesystem::remove(fs::path(tmp), ec);
        return st;
    }
    // The new name lasts only once the folder that holds it is on the disk too.
    std::string dir = utf8(fs::path(path).parent_path());
    return flushFolder(dir.empty() ? "." : dir);
}

Status makeDirs(std::string_view dir) {
    std::error_code ec;
    std::filesystem::create_directories(path(dir), ec);
    if (ec) return fail(format("mkdir %s: %s", dir, ec.message()));
    return {};
}

}  // namespace base::fs
