#include "support/process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/fs.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;
#endif

namespace testsupport {

#ifdef _WIN32

namespace {

// Quotes one argument by the rules CommandLineToArgvW reads back.
std::wstring quoteArg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') ++i, ++backslashes;
        if (i == a.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        out += a[i];
    }
    return out + L"\"";
}

std::string drain(HANDLE h) {
    std::string s;
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) s.append(buf, n);
    return s;
}

}  // namespace

Finished run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    Finished f;
    std::wstring cmd = quoteArg(base::win::wide(program));
    for (const auto& a : args) cmd += L" " + quoteArg(base::win::wide(a));

    // The child's environment block: ours with the overrides applied.
    std::map<std::wstring, std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring kv = p;
            size_t eq = kv.find(L'=', 1);
            if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : env) {
        if (v.empty()) vars.erase(base::win::wide(k));
        else vars[base::win::wide(k)] = base::win::wide(v);
    }
    std::wstring envBlock;
    for (const auto& [k, v] : vars) envBlock += k + L"=" + v + L'\0';
    envBlock += L'\0';

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR, outW, errR, errW;
    CreatePipe(&outR, &outW, &sa, 0);
    CreatePipe(&errR, &errW, &sa, 0);
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outW;
    si.hStdError = errW;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             envBlock.data(), nullptr, &si, &pi);
    CloseHandle(outW);
    CloseHandle(errW);
    CloseHandle(nul);
    if (ok) {
        std::thread errReader([&] { f.err = drain(errR); });
        f.out = drain(outR);
        errReader.join();
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        f.status = static_cast<int>(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(outR);
    CloseHandle(errR);
    return f;
}

#else

Finished run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    Finished f;
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        if (!env.count(key)) envStore.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) envStore.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    std::vector<std::string> argStore = args;
    argv.push_back(prog.data());
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return f;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return f;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? f.out : f.err).append(buf, n);
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        f.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    close(out[0]);
    close(err[0]);
    return f;
}

#endif

TempDir::TempDir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("ombrel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    path_ = base::fs::utf8(dir);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(base::fs::path(path_), ec);
}

}  // namespace testsupport
