// The names an output folder takes on Linux.
#include <unistd.h>

#include <cerrno>

#include "base/sys.h"
#include "export_os.h"

namespace exports::os {

base::Status nameFits(std::string_view dir, std::string_view name, std::string_view path) {
    long most = ::pathconf(std::string(dir).c_str(), _PC_NAME_MAX);
    if (most > 0 && name.size() > static_cast<size_t>(most))
        return base::fail(base::sys::sysError("open", path, ENAMETOOLONG));
    return {};
}

}  // namespace exports::os
