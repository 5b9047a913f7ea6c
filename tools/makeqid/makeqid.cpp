// Writes a sample drawing file of the CAD application: a compound file with the summary
// information naming the application, "Contents", "DocProperties", a storage with a stream of its
// own and, on request, more streams. For the demo and the end-to-end tests (there are no real
// drawings to ship) and for trying the import by hand.
//
//   makeqid FILE [--app NAME] [--contents BYTES] [--sector 512|4096] [--streams N]
//
// BYTES may end in K or M (1024-based). Defaults: the supported application name, 64K of contents,
// 512-byte sectors, no extra streams. The file is replaced whole.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "qid/drawing.h"
#include "support/cfbwriter.h"

namespace {

std::optional<uint64_t> number(std::string_view s) {
    uint64_t unit = 1;
    if (s.ends_with('K') || s.ends_with('k')) unit = 1024;
    if (s.ends_with('M') || s.ends_with('m')) unit = 1024 * 1024;
    if (unit != 1) s.remove_suffix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v * unit;
}

int usage() {
    std::fprintf(stderr, "usage: makeqid FILE [--app NAME] [--contents BYTES] [--sector 512|4096] [--streams N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string file, app(qid::kSupportedApp);
    uint64_t contents = 64 * 1024, streams = 0;
    int shift = 9;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--app" && hasValue) {
            app = args[++i];
        } else if (a == "--contents" && hasValue) {
            auto n = number(args[++i]);
            if (!n) return usage();
            contents = *n;
        } else if (a == "--sector" && hasValue) {
            std::string_view v = args[++i];
            if (v != "512" && v != "4096") return usage();
            shift = v == "512" ? 9 : 12;
        } else if (a == "--streams" && hasValue) {
            auto n = number(args[++i]);
            if (!n || *n > 100000) return usage();
            streams = *n;
        } else if (file.empty() && !a.starts_with("--")) {
            file = a;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();
    std::string bytes = testsupport::sampleDrawing(app, contents, shift, static_cast<int>(streams));
    if (auto st = base::fs::writeAtomic(file, bytes); !st) {
        std::fprintf(stderr, "makeqid: %s\n", st.error().message().c_str());
        return 1;
    }
    std::printf("makeqid: %s (%zu bytes)\n", file.c_str(), bytes.size());
    return 0;
}
