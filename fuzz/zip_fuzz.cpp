// libFuzzer target for the zip reader and writer. Besides crashes and sanitizer reports it checks
// what the rest of the program relies on:
//   - every entry that reads has exactly its declared size and CRC-32;
//   - the readable entries written again by the writer (where it accepts the name) read back the
//     same, in the same order;
//   - any names and contents cut from the input, written by the writer, read back the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/zip.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes the files the writer accepts and checks that the archive reads back as exactly those.
void roundTrip(const Files& files) {
    base::zip::Writer w(1);
    Files accepted;
    for (const auto& [name, content] : files) {
        if (w.add(name, content)) accepted.emplace_back(name, content);
    }
    auto archive = w.finish();
    check(archive.has_value());
    auto r = base::zip::Reader::open(std::move(*archive));
    check(r.has_value());
    check(r->entries().size() == accepted.size());
    for (size_t i = 0; i < accepted.size(); ++i) {
        const base::zip::Entry& e = r->entries()[i];
        check(e.name == accepted[i].first && e.method == base::zip::kDeflated);
        auto content = r->read(e);
        check(content.has_value() && *content == accepted[i].second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // Small limits keep a forged size from reaching the fuzzer's memory limit.
    auto r = base::zip::Reader::open(std::string(input), {uint64_t{1} << 20, uint64_t{4} << 20});
    if (r) {
        Files readable;
        for (const base::zip::Entry& e : r->entries()) {
            auto content = r->read(e);
            if (!content) continue;
            check(content->size() == e.size);
            uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content->data()), static_cast<uInt>(content->size()));
            check(crc == e.crc32);
            readable.emplace_back(e.name, std::move(*content));
        }
        roundTrip(readable);
    }

    // Names and contents alternate between line breaks.
    std::vector<std::string_view> pieces;
    for (size_t at = 0; pieces.size() < 128;) {
        size_t nl = input.find('\n', at);
        pieces.push_back(input.substr(at, nl == std::string_view::npos ? nl : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    Files cut;
    for (size_t i = 0; i < pieces.size(); i += 2)
        cut.emplace_back(std::string(pieces[i]), i + 1 < pieces.size() ? std::string(pieces[i + 1]) : std::string());
    roundTrip(cut);
    return 0;
}
