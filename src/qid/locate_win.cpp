// The registry places of the CAD application, read in the 32-bit view.
#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "base/win.h"
#include "qid/locate.h"

namespace qid {

namespace {

// A string value (REG_SZ, or REG_EXPAND_SZ with its variables expanded); empty when it is missing
// or of another type.
std::string stringValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return {};
    std::wstring text(buf.data());  // up to the first terminator, if the value holds one
    if (type == REG_EXPAND_SZ) {
        DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::vector<wchar_t> expanded(need + 1, L'\0');
        if (need && ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need + 1) != 0) text = expanded.data();
    }
    return std::string(base::strings::trim(base::win::narrow(text), " \t\r\n\v\f"));
}

}  // namespace

TablePlace readTablePlace(Hive hive, std::string_view key) {
    TablePlace p;
    p.where = std::string(hive == Hive::user ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + std::string(key);
    base::win::Key k;
    if (RegOpenKeyExW(hive == Hive::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, base::win::wide(key).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_32KEY, k.put()) != ERROR_SUCCESS)
        return p;
    p.table = stringValue(k.get(), L"TablePath");
    p.program = stringValue(k.get(), L"ProgramPath");
    return p;
}

std::string localTablePath(std::string_view windowsPath) {
    return std::string(windowsPath);
}

}  // namespace qid
