// Process facts from the operating system: environment variables, the program's own file, and
// system error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::sys {

// The variable's value, or nothing when it is not set.
std::optional<std::string> getEnv(std::string_view name);
// The full path of the running program.
Result<std::string> executablePath();
// The operating system's text for an error code (Win32 error or errno).
std::string errorText(unsigned long code);

}  // namespace base::sys
