#include <windows.h>

#include "base/unicode.h"
#include "base/win.h"

namespace base::unicode {

std::string toLower(std::string_view s) {
    std::wstring w = win::wide(s);
    if (w.empty()) return std::string();
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                          nullptr, nullptr, 0);
    if (n <= 0) return std::string(s);
    std::wstring out(n, L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr,
                  nullptr, 0);
    return win::narrow(out);
}

}  // namespace base::unicode
