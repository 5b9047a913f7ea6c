// Runs a program to its end and captures what it wrote: for tests that drive the real executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Finished {
    int status = -1;     // exit status; -1 when the program could not be started or was killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs `program` with `args`; `env` entries are set (or, with an empty value, removed) for the
// child only. Standard input is empty. What it wrote is read until it ends (a process it started
// may hold the pipes longer); one that still runs after `limit` is killed, with status -1 and a
// line that says so at the end of `err`.
Finished run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             std::chrono::milliseconds limit = std::chrono::minutes(5));

// A program started in the background; killed when the object goes away if it still runs.
// Its standard output and error go to files (see `out` / `err`).
class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();
    bool running();
    // The exit status once the program ended within `limit`; nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void kill();
    std::string out() const;
    std::string err() const;

private:
    friend Child start(const std::string&, const std::vector<std::string>&, const std::map<std::string, std::string>&);
    intptr_t handle_ = 0;  // process HANDLE on Windows, pid on Linux
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

Child start(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});

// A fresh empty folder under the system's temporary folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Asks `done` every `step` until it holds (true) or `limit` has passed (false).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(50));

// The whole content of a file; empty when it cannot be read.
std::string contentOf(const std::filesystem::path& file);

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir);

#ifdef _WIN32
// Whether the folder's own access list lets Users (S-1-5-32-545) modify it; with `inherited`, only
// an entry that the folders and files below inherit counts. Nothing when the list cannot be read.
std::optional<bool> usersMayModify(const std::string& folder, bool inherited);
// Whether this runs under Wine, which accepts folder permissions but does not keep them.
bool underWine();
#endif

}  // namespace testsupport
