#include <windows.h>

#include "base/sys.h"
#include "base/unicode.h"
#include "base/win.h"
#include "i18n.h"
#include "instance.h"

namespace instance {

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Backslashes only, no repeated separators (but the two that begin a UNC or device path), and
// no trailing one except the root's ("C:\").
std::wstring clean(const std::wstring& p) {
    std::wstring out;
    size_t i = 0;
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        out = L"\\\\";
        i = 2;
    }
    for (; i < p.size(); ++i) {
        wchar_t c = isSep(p[i]) ? L'\\' : p[i];
        if (c == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > 2) continue;
        out += c;
    }
    bool driveRoot = out.size() == 3 && out[1] == L':';
    if (out.size() > 2 && out.back() == L'\\' && !driveRoot) out.pop_back();
    return out;
}

}  // namespace

std::string normalizeRoot(std::string_view root) {
    std::wstring w = base::win::wide(root);
    std::wstring full = w;
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n > 0) {
        std::wstring buf(n, L'\0');
        DWORD m = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
        if (m > 0 && m < n) {
            buf.resize(m);
            full = buf;
        }
    }
    return base::unicode::toLower(base::win::narrow(clean(full)));
}

uint32_t currentSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
    return session;
}

struct Lock::Held {
    base::win::Handle mutex;
};

Lock::Lock() = default;
Lock::Lock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&&) noexcept = default;
Lock::~Lock() = default;

base::Result<Acquired> acquire(const DataRoot& root) {
    base::win::Handle h(CreateMutexW(nullptr, FALSE, base::win::wide(mutexName(root.dir())).c_str()));
    DWORD err = GetLastError();
    if (h && err == ERROR_ALREADY_EXISTS) return Acquired{};
    if (!h) return base::fail(i18n::errorf("inst_mutex", base::Error(base::sys::errorText(err))));
    return Acquired{Lock(std::make_unique<Lock::Held>(std::move(h))), true};
}

}  // namespace instance
