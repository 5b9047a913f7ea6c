// libFuzzer target for the summary information property set: the application name is read from
// any bytes without reading outside them, and never ends in a zero character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qid/drawing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto app = qid::parseAppName(input);
    // UTF-16 grows by at most half again in UTF-8 (three bytes for two).
    if (app && (app->size() > input.size() * 3 / 2 || (!app->empty() && app->back() == '\0'))) std::abort();
    return 0;
}
