// UTF-8 helpers: decoding with a marker for invalid bytes, encoding, character counts, and the
// conversions to and from the UTF-16 that Win32 calls take.
#pragma once

#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t invalid = 0xFFFD;

// Decodes the character at `i` and advances `i` past it. An invalid or truncated sequence gives
// `invalid` and advances by one byte.
char32_t decode(std::string_view s, size_t& i);
std::string encode(char32_t c);
size_t countChars(std::string_view s);
bool valid(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);
// Whether a character prints as itself (letters, marks, numbers, punctuation, symbols and the
// ASCII space); controls, separators other than the space, format characters, surrogates and
// private-use characters do not.
bool isPrint(char32_t c);

std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

}  // namespace base::utf8
