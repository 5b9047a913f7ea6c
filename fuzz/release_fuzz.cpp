// libFuzzer target for the cloud's answers about releases and refusals: the release description
// with its status, the version comparison, and the cloud's error form. Besides crashes and
// sanitizer reports it checks what the update relies on:
//   - a release is taken only from a 200 answer, with a version of three decimal numbers;
//   - comparing versions is antisymmetric and a version equals itself;
//   - a refusal always has a message for the user.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud.h"
#include "update.h"
#include "version.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    int status = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(100, 999);
    std::string other = in.ConsumeRandomLengthString(64);
    std::string body = in.ConsumeRemainingBytesAsString();

    if (auto rel = update::parseRelease(status, body)) {
        check(status == 200 && update::isReleaseVersion(rel->version));
        check(version::compareVersion(rel->version, rel->version) == 0);
    }
    check(version::compareVersion(other, body) == -version::compareVersion(body, other));
    check(version::compareVersion(other, other) == 0);

    cloud::ApiError e = cloud::apiError(status, body);
    check(e.status == status && !e.message.empty());
    return 0;
}
