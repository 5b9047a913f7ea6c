// Small text helpers shared by every area: ASCII case folding (as protocols, file systems' device
// names and JSON member names compare) and trimming.
#pragma once

#include <string>
#include <string_view>

namespace base::strings {

inline constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII lower case of the whole text.
std::string lowered(std::string_view s);

// Whether the texts are equal ignoring ASCII case.
bool equalFold(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix`, ignoring ASCII case.
bool startsWithFold(std::string_view s, std::string_view prefix);

// The text without the characters of `chars` at either end (spaces and tabs unless told).
std::string_view trim(std::string_view s, std::string_view chars = " \t");

}  // namespace base::strings
