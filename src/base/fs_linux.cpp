// Atomic replacement of files on Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/sys.h"

namespace base::fs {

Status writeAtomic(std::string_view path, std::string_view data) {
    std::string tmp = tempName(path, std::chrono::system_clock::now());
    // The data root is writable by every user: create the temporary file exclusively and never
    // follow a link someone may have planted under its name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sys::sysError("open", tmp, errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(sys::sysError("write", tmp, err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sys::sysError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(format("rename %s %s: %s", tmp, path, sys::errorText(static_cast<unsigned long>(err))));
    }
    return {};
}

}  // namespace base::fs
