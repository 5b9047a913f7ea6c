// The machine-wide data root: creating folders open to every user, and the one way files in it
// are written (a temporary sibling renamed over the target).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace files {

// Makes sure `dir` exists as a folder; when this call creates it, every user is granted modify
// access to it. An existing folder keeps its permissions.
base::Status ensureShared(std::string_view dir);

// Adds an inheritable modify entry for all users to the folder's access list.
base::Status grantUsersModify(std::string_view dir);

// Replaces the file at `path` with `data`: readers see the old or the new content, never a part.
// A failed rename removes the temporary file and leaves the old target as it was.
base::Status writeAtomic(std::string_view path, std::string_view data);

// The temporary sibling's name: path + "." + nanoseconds since 1970 in base 36 + ".tmp".
std::string tempName(std::string_view path, std::chrono::system_clock::time_point now);

// Creates the folder with all missing parents; the error carries the system's message.
base::Status makeDirs(std::string_view dir);

}  // namespace files
