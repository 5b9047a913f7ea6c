// Stands in for a downloaded release in the self-update tests (Windows): it records that it ran by
// writing its own command line, in UTF-8, to a file beside itself named <own path>.ran.
#include <windows.h>

#include <string>

int main() {
    std::wstring self(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return 1;
    self.resize(n);

    const wchar_t* cmd = GetCommandLineW();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return 1;
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, cmd, -1, text.data(), bytes, nullptr, nullptr);
    text.pop_back();  // the terminating NUL

    // Written under a temporary name and renamed, so the test never reads half a file.
    std::wstring tmp = self + L".ran.tmp", done = self + L".ran";
    HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok || written != text.size()) return 1;
    return MoveFileExW(tmp.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
