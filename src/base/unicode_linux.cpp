#include <locale.h>
#include <wctype.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace base::unicode {

std::string toLower(std::string_view s) {
    // The C.UTF-8 locale carries the full Unicode case tables, whatever the process locale is.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t c = utf8::decode(s, i);
        if (c == utf8::invalid && i - start == 1) {
            out += s[start];
            continue;
        }
        if (c < 0x80) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else out += utf8::encode(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
    return out;
}

}  // namespace base::unicode
