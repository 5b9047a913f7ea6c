#include <windows.h>
#include <bcrypt.h>

#include "base/crypto.h"
#include "base/format.h"

namespace base::crypto {

namespace {

// The algorithm providers, opened once for the process and shared by every thread.
enum class Algorithm { sha256, sha1 };

BCRYPT_ALG_HANDLE provider(Algorithm algorithm) {
    auto openProvider = [](LPCWSTR id) {
        BCRYPT_ALG_HANDLE alg = nullptr;
        BCryptOpenAlgorithmProvider(&alg, id, nullptr, 0);
        return alg;
    };
    static BCRYPT_ALG_HANDLE sha256 = openProvider(BCRYPT_SHA256_ALGORITHM);
    static BCRYPT_ALG_HANDLE sha1 = openProvider(BCRYPT_SHA1_ALGORITHM);
    return algorithm == Algorithm::sha256 ? sha256 : sha1;
}

BCRYPT_HASH_HANDLE open(Algorithm algorithm) {
    BCRYPT_HASH_HANDLE h = nullptr;
    BCryptCreateHash(provider(algorithm), &h, nullptr, 0, nullptr, 0, 0);
    return h;
}

}  // namespace

Sha256::Sha256() : state_(open(Algorithm::sha256)) {}

Sha256::~Sha256() {
    if (state_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view data) {
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), 0);
}

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), d.data(), static_cast<ULONG>(d.size()), 0);
    return d;
}

Sha1Digest sha1(std::string_view data) {
    Sha1Digest d{};
    BCRYPT_HASH_HANDLE h = open(Algorithm::sha1);
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
    BCryptDestroyHash(h);
    return d;
}

Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return fail(format("the system's random source failed: 0x%08x", static_cast<uint32_t>(st)));
    return out;
}

}  // namespace base::crypto
