// Digests, the system's cryptographic random source, and Base64.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

// Incremental SHA-256, for data that arrives in pieces (downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    Sha256Digest finish();

private:
    struct State;  // the system's hash object
    std::unique_ptr<State> state_;
};

// Incremental SHA-1, for files hashed in one streaming pass.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(std::string_view data);
    Sha1Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);
Sha1Digest sha1(std::string_view data);

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

// Lower-case hexadecimal digits of the bytes.
std::string hex(std::string_view bytes);
template <size_t N>
std::string hex(const std::array<uint8_t, N>& d) {
    return hex(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}

// Standard Base64 (RFC 4648 alphabet, with "=" padding).
std::string base64Encode(std::string_view bytes);
// Decodes standard Base64 with its padding; anything else (another alphabet, missing or misplaced
// padding, white space) fails, naming the offset of the first byte that cannot be decoded.
Result<std::string> base64Decode(std::string_view text);

}  // namespace base::crypto
