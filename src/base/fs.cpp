#include "base/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err) return fail(format("read %s: %s", path, std::strerror(err)));
    return data;
}

}  // namespace base::fs
