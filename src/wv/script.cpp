#include "wv/script.h"

#include <algorithm>

#include "base/json.h"

namespace wv {

std::string jsString(std::string_view s) {
    return base::json::quoteString(s);
}

std::string fillScript(std::string_view script,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(script.size() + 64);
    size_t from = 0;  // the first character of the script not yet copied
    for (size_t at = script.find('@'); at != std::string_view::npos; at = script.find('@', at)) {
        auto hit = std::find_if(values.begin(), values.end(),
                                [&](const auto& v) { return script.substr(at).starts_with(v.first); });
        if (hit == values.end()) {
            ++at;
            continue;
        }
        out.append(script.substr(from, at - from)).append(hit->second);
        at += hit->first.size();
        from = at;
    }
    out.append(script.substr(from));
    return out;
}

}  // namespace wv
