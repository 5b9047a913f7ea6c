// Unicode case mapping of UTF-8 texts (simple, per-character lower case, as the platforms' own
// file and locale rules use it).
#pragma once

#include <string>
#include <string_view>

namespace base::unicode {

std::string toLower(std::string_view s);

}  // namespace base::unicode
