// The day's log file, opened for appending; each line is written whole with one append, so
// several processes can share the file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace base {

class LogSink {
public:
    static std::unique_ptr<LogSink> open(const std::filesystem::path& file);
    ~LogSink();
    bool append(std::string_view line);

private:
    struct File;  // the system's open file
    explicit LogSink(std::unique_ptr<File> file);
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    std::unique_ptr<File> file_;
};

}  // namespace base
