#include "base/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/format.h"

namespace base::fs {

const Error errNotFound("file does not exist");

Result<std::string> readFile(std::string_view path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(fs::path(path).c_str(), L"rb");
#else
    std::FILE* f = std::fopen(std::string(path).c_str(), "rb");
#endif
    if (!f) {
        int err = errno;
        if (err == ENOENT) return fail(errorf("open %s: %w", path, errNotFound));
        return fail(format("open %s: %s", path, std::strerror(err)));
    }
    // One buffer of the file's size, read straight into (a big drawing is never held twice); a
    // file that is longer than it said, or has no size, is read on to its end.
    std::string data;
    std::error_code ec;
    uintmax_t expected = std::filesystem::file_size(fs::path(path), ec);
    if (!ec && expected > 0 && expected < SIZE_MAX / 2)
        data.resize_and_overwrite(expected, [f](char* p, size_t n) { return std::fread(p, 1, n, f); });
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err) return fail(format("read %s: %s", path, std::strerror(err)));
    return data;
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

Status makeDirs(std::string_view dir) {
    std::error_code ec;
    std::filesystem::create_directories(path(dir), ec);
    if (ec) return fail(format("mkdir %s: %s", dir, ec.message()));
    return {};
}

}  // namespace base::fs
