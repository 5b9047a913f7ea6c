// Staged files of an export package on Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys.h"
#include "export_os.h"

namespace exports::os {

base::Status nameFits(std::string_view dir, std::string_view name, std::string_view path) {
    long most = ::pathconf(std::string(dir).c_str(), _PC_NAME_MAX);
    if (most > 0 && name.size() > static_cast<size_t>(most))
        return base::fail(base::sys::sysError("open", path, ENAMETOOLONG));
    return {};
}

base::Status stage(const std::string& tmp, std::string_view data) {
    // The output folder may be open to other users: create the file exclusively and never follow
    // a link planted under its name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(base::sys::sysError("open", tmp, errno));
    const char* op = "write";
    int err = 0;
    for (size_t done = 0; done < data.size() && !err;) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) {
        op = "flush";
        err = errno;
    }
    if (::close(fd) != 0 && !err) {
        op = "close";
        err = errno;
    }
    if (!err) return {};
    ::unlink(tmp.c_str());
    return base::fail(base::sys::sysError(op, tmp, err));
}

base::Status place(const std::string& tmp, const std::string& path) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    return base::fail(
        base::format("rename %s %s: %s", tmp, path, base::sys::errorText(static_cast<unsigned long>(errno))));
}

void discard(const std::string& tmp) {
    ::unlink(tmp.c_str());
}

base::Status syncFolder(std::string_view dir) {
    int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::sys::sysError("open", dir, errno));
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the renames are done all the same.
    if (err && err != EINVAL && err != EROFS) return base::fail(base::sys::sysError("flush", dir, err));
    return {};
}

}  // namespace exports::os
