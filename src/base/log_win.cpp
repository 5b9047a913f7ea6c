#include <windows.h>

#include "base/log.h"
#include "base/log_sink.h"
#include "base/win.h"

namespace base {

LocalTime localNow() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

struct LogSink::File {
    win::Handle handle;
};

LogSink::LogSink(std::unique_ptr<File> file) : file_(std::move(file)) {}
LogSink::~LogSink() = default;

std::unique_ptr<LogSink> LogSink::open(const std::filesystem::path& file) {
    // FILE_APPEND_DATA alone makes every write an atomic append at the end of the file.
    win::Handle h(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return nullptr;
    return std::unique_ptr<LogSink>(new LogSink(std::make_unique<File>(std::move(h))));
}

bool LogSink::append(std::string_view line) {
    DWORD written = 0;
    return WriteFile(file_->handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
}

}  // namespace base
