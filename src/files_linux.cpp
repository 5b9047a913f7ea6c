#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "files.h"
#include "i18n.h"

namespace files {

namespace {

base::Error sysError(std::string_view op, std::string_view path, int err) {
    return base::Error(base::format("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

// The port's counterpart of the Users-group Modify entry: read, write and search for others on
// the folder, and the same as the default entry that new files and folders inherit.
base::Status grantUsersModify(std::string_view dir) {
    std::string path(dir);
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return base::fail(i18n::errorf("acl_read", dir, base::Error(std::strerror(errno))));
    auto fail = [&](i18n::Key key, int err) {
        acl_free(acl);
        return base::fail(i18n::errorf(key, dir, base::Error(std::strerror(err))));
    };
    acl_entry_t entry;
    bool found = false;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) return fail("acl_add", errno);
        if (tag != ACL_OTHER && tag != ACL_MASK) continue;
        acl_permset_t perms;
        if (acl_get_permset(entry, &perms) != 0 || acl_add_perm(perms, ACL_READ) != 0 ||
            acl_add_perm(perms, ACL_WRITE) != 0 || acl_add_perm(perms, ACL_EXECUTE) != 0 ||
            acl_set_permset(entry, perms) != 0)
            return fail("acl_add", errno);
        found = found || tag == ACL_OTHER;
    }
    if (!found) return fail("acl_add", EINVAL);
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0) return fail("acl_set", errno);
    if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl) != 0) return fail("acl_set", errno);
    acl_free(acl);
    return {};
}

base::Status writeAtomic(std::string_view path, std::string_view data) {
    std::string tmp = tempName(path, std::chrono::system_clock::now());
    // The data root is writable by every user: create the temporary file exclusively and never
    // follow a link someone may have planted under its name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(sysError("open", tmp, errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return base::fail(sysError("write", tmp, err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return base::fail(sysError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return base::fail(base::Error(base::format("rename %s %s: %s", tmp, path, std::strerror(err))));
    }
    return {};
}

}  // namespace files
