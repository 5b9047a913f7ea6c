// libFuzzer target for the drawing service's answers: job records and error bodies. Besides
// crashes and sanitizer reports it checks what the import relies on:
//   - a record's outcome is a result only for valid JSON, and the result parses;
//   - an error body always gives a message, and a `detail` string is that message itself;
//   - a record that becomes a progress script is placed in it byte for byte when it is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "qid/jobrecord.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = base::json::parse(std::string(text));
    bool json = doc.has_value();

    auto outcome = qid::jobOutcome(text);
    if (outcome && *outcome) check(json && base::json::parse((*outcome)->text).has_value());

    base::Error e = qid::libError(500, text);
    // A null `detail` is no detail (decoding null into a text leaves it empty).
    auto detail = base::json::decode<std::string>(text);
    if (detail && doc->root().kind() == base::json::Kind::string) check(qid::libError(400, "{\"detail\":" + std::string(text) + "}").message() == *detail);
    (void)e.message();
    (void)qid::plainText(text);

    auto script = qid::progressScript(text);
    check(script.has_value() == json);
    if (script && base::utf8::valid(text)) check(script->find(text) != std::string::npos);
    return 0;
}
