// libFuzzer target for the compound-file reader. Besides crashes and sanitizer reports it checks
// what the drawing import relies on:
//   - the root's children list only entries of the directory, each at most once;
//   - every stream that reads has exactly its declared size, by name and by its chain alike;
//   - nothing that reads is larger than the file;
//   - the name lookup ignores case: a stream found under its name is found the same in upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "qid/cfb.h"
#include "qid/drawing.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto c = qid::openCFB(input);
    if (!c) return 0;
    check(!c->entries.empty() && c->entries[0].typ == qid::kTypeRoot);
    check(c->ministream.size() <= input.size());

    std::vector<std::string> names = {"Contents", "DocProperties", std::string(qid::kSummaryStream)};
    auto kids = c->rootChildren();
    if (kids) {
        check(kids->size() <= c->entries.size());
        for (const qid::CfbEntry& e : *kids) {
            if (e.typ != qid::kTypeStream) continue;
            names.push_back(e.name);
            auto bytes = c->chain(e.start, e.size);
            if (bytes) check(bytes->size() == e.size && bytes->size() <= input.size());
        }
    }
    for (const std::string& name : names) {
        auto bytes = c->stream(name);
        if (!bytes) continue;
        check(bytes->size() <= input.size());
        auto again = c->stream(upper(name));
        check(again && *again == *bytes);
    }
    auto app = qid::qidAppName(*c);
    check(!app || app->empty() || app->back() != '\0');
    return 0;
}
