// The system's limit on the names an output folder takes. Used by export.cpp only.
#pragma once

#include <string_view>

#include "base/error.h"

namespace exports::os {

// Whether the folder takes a file of this name: the system's limit on the length of one name
// (Linux: the folder's own, in bytes; Windows: 255 UTF-16 units). `path` is the folder joined with
// the name, for the error.
base::Status nameFits(std::string_view dir, std::string_view name, std::string_view path);

}  // namespace exports::os
