// File-system helpers shared by the areas: UTF-8 texts to paths and back (on Windows a path is
// UTF-16 inside), and folder creation.
#pragma once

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

// Creates the folder and its missing parents; true when it exists afterwards.
inline bool createDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace base::fs
