// File-system helpers shared by the areas: UTF-8 texts to paths and back (on Windows a path is
// UTF-16 inside), reading a whole file, folder creation and atomic replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fs {

// Wrapped by the error of readFile when the file does not exist.
extern const Error errNotFound;

// The whole content of a file.
Result<std::string> readFile(std::string_view path);

inline std::filesystem::path path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Creates the folder with all missing parents; the error carries the system's message.
Status makeDirs(std::string_view dir);

// Replaces the file at `path` with `data`: readers see the old or the new content, never a part.
// The data goes to a temporary sibling (created exclusively, never through a link) that is then
// renamed over the target; a failed write or rename removes it and leaves the old target as it was.
Status writeAtomic(std::string_view path, std::string_view data);

// The name of a temporary file in the folder of `path`: ".ombrel-", 13 base-36 digits of the
// nanoseconds since 1970, 8 random base-36 digits, ".tmp". Its length does not depend on the
// file's own name, so a name that fits the folder's limit never fails for its temporary file.
std::string tempName(std::string_view path, std::chrono::system_clock::time_point now);

}  // namespace base::fs
