// The program version and the dotted version comparison that the setup and update flows use.
#pragma once

#include <string_view>

namespace version {

// The build's version (version_config.h), defined in version_number.cpp alone: a build of the same
// program under another version compiles that one file again.
extern const std::string_view kVersion;

// 1 when a is the newer version, -1 when b is, 0 when they are equal. Parts are compared as
// decimal numbers; a missing part or one that is not a number counts as 0 (1.2 equals 1.2.0).
int compareVersion(std::string_view a, std::string_view b);

}  // namespace version
