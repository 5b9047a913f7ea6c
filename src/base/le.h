// Little-endian integers in byte strings: the binary formats we read and write (zip archives,
// compound files, property sets) store every number this way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::le {

inline void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

inline void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}

inline void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
    put32(out, static_cast<uint32_t>(v >> 32));
}

// The numbers at a place the caller has checked to lie inside `s`.
inline uint16_t get16(std::string_view s, uint64_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

inline uint32_t get32(std::string_view s, uint64_t at) {
    return get16(s, at) | static_cast<uint32_t>(get16(s, at + 2)) << 16;
}

inline uint64_t get64(std::string_view s, uint64_t at) {
    return get32(s, at) | static_cast<uint64_t>(get32(s, at + 4)) << 32;
}

}  // namespace base::le
