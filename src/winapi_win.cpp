#include <windows.h>
#include <shellapi.h>

#include "base/win.h"
#include "i18n.h"
#include "winapi.h"

namespace winapi {

base::Status shellOpen(std::string_view target) {
    if (target.find('\0') != std::string_view::npos) return base::fail("the text holds a NUL character");
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", base::win::wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return {};
    return base::fail(i18n::errorf("open_failed", target, static_cast<int64_t>(rc)));
}

}  // namespace winapi
