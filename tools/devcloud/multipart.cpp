#include "base/strings.h"
#include "multipart.h"

#include <utility>

#include "base/format.h"
#include "base/http.h"

namespace devcloud::multipart {

namespace {

using base::fail;

using Params = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// A header value of the form `first; key=value; key="quoted value"`: the first element and the
// parameters (keys in lower case). Quoted values may escape a character with a backslash.
base::Result<std::pair<std::string, Params>> splitValue(std::string_view v) {
    size_t i = v.find(';');
    std::pair<std::string, Params> out{std::string(base::strings::trim(v.substr(0, i))), {}};
    while (i < v.size()) {
        ++i;  // past ';'
        while (i < v.size() && isSpace(v[i])) ++i;
        if (i == v.size()) break;
        size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) return fail(base::format("parameter %q has no value", base::strings::trim(v.substr(i))));
        std::string_view name = base::strings::trim(v.substr(i, eq - i));
        if (!base::http::isToken(name)) return fail(base::format("bad parameter name %q", name));
        std::string key = base::strings::lowered(name);
        i = eq + 1;
        while (i < v.size() && isSpace(v[i])) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            for (++i;; ++i) {
                if (i >= v.size()) return fail(base::format("the value of parameter %s is not closed", key));
                if (v[i] == '"') break;
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                value += v[i];
            }
            ++i;  // past the closing quote
            while (i < v.size() && isSpace(v[i])) ++i;
            if (i < v.size() && v[i] != ';')
                return fail(base::format("text after the quoted value of parameter %s", key));
        } else {
            size_t end = v.find(';', i);
            value = std::string(base::strings::trim(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end == std::string_view::npos ? v.size() : end;
        }
        out.second.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

const std::string* param(const Params& ps, std::string_view key) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : ps)
        if (k == key) found = &v;
    return found;
}

// One part's head lines (each ending in CRLF) into `part`.
base::Status readHead(std::string_view head, Part& part) {
    bool disposition = false;
    part.contentType = "text/plain";
    while (!head.empty()) {
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !base::http::isToken(line.substr(0, colon)))
            return fail(base::format("bad head line %q in a part", line.substr(0, 60)));
        std::string_view name = line.substr(0, colon), value = base::strings::trim(line.substr(colon + 1));
        if (base::strings::equalFold(name, "Content-Type")) {
            part.contentType = std::string(value);
        } else if (base::strings::equalFold(name, "Content-Disposition")) {
            if (disposition) return fail("a part has two Content-Disposition lines");
            disposition = true;
            auto v = splitValue(value);
            if (!v) return fail(base::format("bad Content-Disposition %q: %s", value, v.error().message()));
            if (!base::strings::equalFold(v->first, "form-data"))
                return fail(base::format("a part is %q, not form-data", v->first));
            const std::string* n = param(v->second, "name");
            if (!n) return fail("a part has no field name");
            part.name = *n;
            if (const std::string* f = param(v->second, "filename")) part.filename = *f;
        }
    }
    if (!disposition) return fail("a part has no Content-Disposition");
    return {};
}

}  // namespace

base::Result<std::string> boundaryOf(std::string_view contentType) {
    auto v = splitValue(contentType);
    if (!v) return fail(base::format("bad Content-Type %q: %s", contentType, v.error().message()));
    if (!base::strings::equalFold(v->first, "multipart/form-data"))
        return fail(base::format("the body is %q, not multipart/form-data", v->first));
    const std::string* b = param(v->second, "boundary");
    if (!b) return fail("the Content-Type names no boundary");
    // RFC 2046: 1 to 70 characters, no line breaks, not ending in a space.
    if (b->empty() || b->size() > 70 || b->back() == ' ' || !base::http::isHeaderValue(*b))
        return fail(base::format("bad boundary %q", *b));
    return *b;
}

base::Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string nextDelimiter = "\r\n" + delimiter;
    size_t at = 0;
    if (!body.starts_with(delimiter)) {
        at = body.find(nextDelimiter);
        if (at == std::string_view::npos) return fail("the body holds no boundary line");
        at += 2;
    }
    std::vector<Part> parts;
    for (;;) {
        at += delimiter.size();
        if (body.substr(at).starts_with("--")) {
            if (parts.empty()) return fail("the body holds no parts");
            return parts;
        }
        while (at < body.size() && isSpace(body[at])) ++at;
        if (!body.substr(at).starts_with("\r\n")) return fail("a boundary line does not end with CRLF");
        at += 2;
        size_t headEnd = at;  // just past the last head line's CRLF
        if (!body.substr(at).starts_with("\r\n")) {
            headEnd = body.find("\r\n\r\n", at);
            if (headEnd == std::string_view::npos) return fail("a part's head does not end");
            headEnd += 2;
        }
        Part part;
        TRY(readHead(body.substr(at, headEnd - at), part));
        size_t start = headEnd + 2;
        size_t end = body.find(nextDelimiter, start);
        if (end == std::string_view::npos) return fail("the body ends inside a part, without a closing boundary");
        part.content = body.substr(start, end - start);
        parts.push_back(std::move(part));
        at = end + 2;
    }
}

}  // namespace devcloud::multipart
