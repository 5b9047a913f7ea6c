#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/sys.h"

namespace base::sys {

std::optional<std::string> getEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

Result<std::string> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p.string();
}

std::string errorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace base::sys
