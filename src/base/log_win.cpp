#include <windows.h>

#include "base/log.h"
#include "base/log_sink.h"

namespace base {

LocalTime localNow() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::unique_ptr<LogSink> LogSink::open(const std::filesystem::path& file) {
    // FILE_APPEND_DATA alone makes every write an atomic append at the end of the file.
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<LogSink> sink(new LogSink);
    sink->handle_ = h;
    return sink;
}

LogSink::~LogSink() {
    if (handle_) CloseHandle(handle_);
}

bool LogSink::append(std::string_view line) {
    DWORD written = 0;
    return WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
}

}  // namespace base
