#include "version.h"

#include <charconv>
#include <vector>

namespace version {

// Splits at every "."; a missing part or one that is not a decimal number counts as 0.
int compareVersion(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view v) {
        std::vector<std::string_view> out;
        size_t start = 0;
        for (;;) {
            size_t dot = v.find('.', start);
            out.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) return out;
            start = dot + 1;
        }
    };
    auto number = [](std::string_view p) -> long long {
        if (p.size() > 1 && p[0] == '+') p.remove_prefix(1);
        long long n = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        return ec == std::errc() && end == p.data() + p.size() ? n : 0;
    };
    auto pa = parts(a), pb = parts(b);
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        long long x = i < pa.size() ? number(pa[i]) : 0;
        long long y = i < pb.size() ? number(pb[i]) : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

}  // namespace version
