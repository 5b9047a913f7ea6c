// A stand-in powershell.exe for the database dump's tests: it records its arguments and what it
// finds beside the script, writes to both output streams, and ends as OMBREL_FAKEPS_MODE says:
// "ok" (writes dump.json), "fail" (an error text and exit status 1), "nojson", "noout".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring env(const wchar_t* name) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    return n && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::string head(const wchar_t* path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    s.resize(size_t(f.gcount()));
    return s;
}

long long sizeOf(const wchar_t* path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &d)) return -1;
    return (long long)d.nFileSizeHigh << 32 | d.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = env(L"OMBREL_FAKEPS_MODE");
    std::ofstream log(env(L"OMBREL_FAKEPS_LOG").c_str(), std::ios::binary);
    for (int i = 1; i < argc; ++i) log << "arg=" << utf8(argv[i]) << "\n";
    if (argc != 9) return 3;
    log << "bom=" << (head(argv[6], 3) == "\xEF\xBB\xBF" ? 1 : 0) << "\n";
    log << "script=" << sizeOf(argv[6]) << "\n";
    log << "copy=" << sizeOf(argv[7]) << "\n";
    log.close();
    std::printf("progress on stdout\n");
    std::fflush(stdout);
    if (mode == L"fail") {
        std::fprintf(stderr, "Exception calling \"Open\": provider not registered\n");
        return 1;
    }
    if (mode == L"noout") return 0;
    std::ofstream(argv[8], std::ios::binary) << (mode == L"nojson" ? "not json" : "{\"tables\":[]}");
    return 0;
}
