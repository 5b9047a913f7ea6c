#include <windows.h>

#include "i18n.h"

namespace i18n {

std::string systemLang() {
    // kernel32 from the system folder only, never a planted copy beside the program.
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!kernel) return std::string(kEnglish);
    using Fn = LANGID(WINAPI*)();
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetUserDefaultUILanguage")));
    std::string result = fn ? langOfLangId(fn()) : std::string(kEnglish);
    FreeLibrary(kernel);
    return result;
}

}  // namespace i18n
