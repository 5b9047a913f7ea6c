#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

struct Spec {
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    int width = -1;
    int precision = -1;
    char verb = 'v';
};

std::string hexDigits(uint64_t v, bool upper) {
    if (v == 0) return "0";
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    while (v) {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    }
    return out;
}

// Pads `body` to the width; `sign` (a sign or 0x prefix) stays in front of zero padding.
std::string pad(const Spec& spec, std::string sign, std::string body, bool numeric) {
    size_t len = utf8::countChars(sign) + utf8::countChars(body);
    if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) return sign + body;
    size_t fill = spec.width - len;
    if (spec.minus) return sign + body + std::string(fill, ' ');
    if (spec.zero && numeric) return sign + std::string(fill, '0') + body;
    return std::string(fill, ' ') + sign + body;
}

std::string formatInteger(const Spec& spec, bool negative, uint64_t magnitude) {
    std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    std::string body;
    switch (spec.verb) {
    case 'x':
    case 'X':
        if (spec.sharp) sign += spec.verb == 'x' ? "0x" : "0X";
        body = hexDigits(magnitude, spec.verb == 'X');
        break;
    case 'o':
        body = magnitude == 0 ? "0" : "";
        for (uint64_t v = magnitude; v; v >>= 3) body.insert(body.begin(), char('0' + (v & 7)));
        break;
    case 'b':
        body = magnitude == 0 ? "0" : "";
        for (uint64_t v = magnitude; v; v >>= 1) body.insert(body.begin(), char('0' + (v & 1)));
        break;
    default:
        body = std::to_string(magnitude);
    }
    if (spec.precision >= 0 && body.size() < static_cast<size_t>(spec.precision))
        body.insert(0, spec.precision - body.size(), '0');
    return pad(spec, sign, body, spec.precision < 0);
}

// The shortest decimal digits of |v| and the position of the decimal point, as in 0.DIGITS × 10^point.
struct Digits {
    std::string digits;
    int point = 0;
};

Digits shortestDigits(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view s(buf, res.ptr - buf);
    Digits d;
    size_t e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    int exp = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
    d.point = exp + 1;
    return d;
}

std::string expForm(const Digits& d, bool upper) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    int exp = d.digits == "0" ? 0 : d.point - 1;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
    return out + buf;
}

std::string fixedForm(const Digits& d) {
    std::string out;
    if (d.point <= 0) {
        out = "0";
    } else {
        for (int i = 0; i < d.point; ++i) out += i < int(d.digits.size()) ? d.digits[i] : '0';
    }
    if (int(d.digits.size()) > d.point) {
        out += '.';
        for (int i = std::min(d.point, 0); i < 0; ++i) out += '0';
        out += d.digits.substr(std::max(d.point, 0));
    }
    return out;
}

std::string formatFloat(const Spec& spec, double v) {
    std::string sign = std::signbit(v) && !std::isnan(v) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    if (std::isnan(v)) return pad(spec, "", "NaN", false);
    if (std::isinf(v)) return pad(spec, "", v < 0 ? "-Inf" : "+Inf", false);
    std::string body;
    char buf[512];
    switch (spec.verb) {
    case 'f':
    case 'F': {
        auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed,
                               spec.precision < 0 ? 6 : spec.precision);
        body.assign(buf, r.ptr);
        break;
    }
    case 'e':
    case 'E': {
        if (spec.precision < 0) {
            body = expForm(shortestDigits(v), spec.verb == 'E');
        } else {
            std::snprintf(buf, sizeof buf, spec.verb == 'E' ? "%.*E" : "%.*e", spec.precision, std::fabs(v));
            body = buf;
        }
        break;
    }
    default: {  // g, G, v
        if (spec.precision >= 0) {
            std::snprintf(buf, sizeof buf, spec.verb == 'G' ? "%.*G" : "%.*g", spec.precision, std::fabs(v));
            body = buf;
            break;
        }
        // Shortest digits; the exponent form below 1e-4 and from 1e6 on (210, 215.9, 1e+06).
        Digits d = shortestDigits(v);
        int exp = v == 0 ? 0 : d.point - 1;
        body = exp < -4 || exp >= 6 ? expForm(d, spec.verb == 'G') : fixedForm(d);
    }
    }
    return pad(spec, sign, body, true);
}

std::string formatText(const Spec& spec, std::string_view s) {
    if (spec.verb == 'q') return pad(spec, "", quote(s), false);
    if (spec.verb == 'x' || spec.verb == 'X') {
        std::string out;
        for (unsigned char c : s) {
            std::string h = hexDigits(c, spec.verb == 'X');
            out += (h.size() < 2 ? "0" : "") + h;
        }
        return pad(spec, "", out, false);
    }
    if (spec.precision >= 0) s = cutChars(s, spec.precision);
    return pad(spec, "", std::string(s), false);
}

void formatOne(std::string& out, const Spec& spec, const Arg& a) {
    switch (a.kind()) {
    case Arg::Kind::text:
        out += formatText(spec, a.text());
        return;
    case Arg::Kind::error:
        out += formatText(spec, a.error().message());
        return;
    case Arg::Kind::boolean:
        out += pad(spec, "", a.sint() ? "true" : "false", false);
        return;
    case Arg::Kind::duration:
        out += formatText(spec, durationText(std::chrono::nanoseconds(a.sint())));
        return;
    case Arg::Kind::real:
        if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
            out += "%!" + std::string(1, spec.verb) + "(float64=" + shortestFloat(a.real()) + ")";
            return;
        }
        out += formatFloat(spec, a.real());
        return;
    case Arg::Kind::sint:
    case Arg::Kind::uint: {
        bool negative = a.kind() == Arg::Kind::sint && a.sint() < 0;
        uint64_t magnitude = a.kind() == Arg::Kind::uint ? a.uint()
                             : negative ? 0 - static_cast<uint64_t>(a.sint())
                                        : static_cast<uint64_t>(a.sint());
        switch (spec.verb) {
        case 'g': case 'G': case 'e': case 'E': case 'f': case 'F':
            out += formatFloat(spec, negative ? -double(magnitude) : double(magnitude));
            return;
        case 'c':
            out += pad(spec, "", utf8::encode(static_cast<char32_t>(magnitude)), false);
            return;
        case 'q':
            out += pad(spec, "", quote(utf8::encode(static_cast<char32_t>(magnitude))), false);
            return;
        default:
            out += formatInteger(spec, negative, magnitude);
        }
        return;
    }
    }
}

const char* kindName(const Arg& a) {
    switch (a.kind()) {
    case Arg::Kind::text: return "string";
    case Arg::Kind::sint: return "int";
    case Arg::Kind::uint: return "uint";
    case Arg::Kind::real: return "float64";
    case Arg::Kind::boolean: return "bool";
    case Arg::Kind::error: return "error";
    case Arg::Kind::duration: return "duration";
    }
    return "?";
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<Arg> args, const Error** wrapped) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    auto next = args.begin();
    size_t i = 0;
    while (i < fmt.size()) {
        size_t pct = fmt.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, pct - i));
        i = pct + 1;
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec spec;
        for (; i < fmt.size(); ++i) {
            char c = fmt[i];
            if (c == '-') spec.minus = true;
            else if (c == '+') spec.plus = true;
            else if (c == '#') spec.sharp = true;
            else if (c == '0') spec.zero = true;
            else if (c == ' ') spec.space = true;
            else break;
        }
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
            spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (fmt[i++] - '0');
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            spec.precision = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
                spec.precision = spec.precision * 10 + (fmt[i++] - '0');
        }
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        spec.verb = fmt[i++];
        if (spec.verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!" + std::string(1, spec.verb) + "(MISSING)";
            continue;
        }
        const Arg& a = *next++;
        if (spec.verb == 'w' && a.kind() == Arg::Kind::error && wrapped && !*wrapped)
            *wrapped = &a.error();
        formatOne(out, spec, a);
    }
    if (next != args.end()) {
        out += "%!(EXTRA ";
        for (bool first = true; next != args.end(); ++next, first = false) {
            if (!first) out += ", ";
            out += kindName(*next);
            out += '=';
            formatOne(out, Spec{}, *next);
        }
        out += ')';
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t r = utf8::decode(s, i);
        if (r == utf8::invalid && i - start == 1) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
            out += buf;
            continue;
        }
        switch (r) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
        }
        if (utf8::isPrint(r)) {
            out.append(s.substr(start, i - start));
            continue;
        }
        char buf[16];
        if (r < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(r));
        else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
        else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
        out += buf;
    }
    return out + "\"";
}

std::string shortestFloat(double v) {
    Spec spec;
    spec.verb = 'v';
    return formatFloat(spec, v);
}

std::string durationText(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool negative = ns < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    // Digits of `value` / 10^`prec` with trailing zeros of the fraction removed.
    auto fraction = [](uint64_t value, int prec) {
        std::string whole = std::to_string(value / static_cast<uint64_t>(std::pow(10, prec)));
        std::string frac = std::to_string(value % static_cast<uint64_t>(std::pow(10, prec)));
        frac.insert(0, prec - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        return frac.empty() ? whole : whole + "." + frac;
    };
    std::string out;
    if (u < 1'000'000'000) {
        if (u < 1'000) out = std::to_string(u) + "ns";
        else if (u < 1'000'000) out = fraction(u, 3) + "\u00b5s";
        else out = fraction(u, 6) + "ms";
    } else {
        uint64_t hours = u / 3'600'000'000'000ULL;
        uint64_t rest = u % 3'600'000'000'000ULL;
        uint64_t minutes = rest / 60'000'000'000ULL;
        uint64_t secNs = rest % 60'000'000'000ULL;
        if (hours) out += std::to_string(hours) + "h";
        if (hours || minutes) out += std::to_string(minutes) + "m";
        out += fraction(secNs, 9) + "s";
    }
    return negative ? "-" + out : out;
}

std::string_view cutChars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; count < n && i < s.size(); ++count) utf8::decode(s, i);
    return s.substr(0, i);
}

}  // namespace base
