// The system's side of putting an export package in place: files staged in the output folder,
// then renamed over their names. Used by export.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace exports::os {

// Whether the folder takes a file of this name: the system's limit on the length of one name
// (Linux: the folder's own, in bytes; Windows: 255 UTF-16 units). `path` is the folder joined with
// the name, for the error.
base::Status nameFits(std::string_view dir, std::string_view name, std::string_view path);

// Creates `tmp` afresh (never through a link, never an existing file), writes `data` and flushes
// it to the disk. On failure nothing of it is left.
base::Status stage(const std::string& tmp, std::string_view data);

// Renames the staged file over `path`, replacing a file of that name.
base::Status place(const std::string& tmp, const std::string& path);

// Removes a staged file that is not to be placed.
void discard(const std::string& tmp);

// Flushes the folder itself, so that the renames survive a power loss (Linux; Windows flushes the
// renames with them).
base::Status syncFolder(std::string_view dir);

}  // namespace exports::os
