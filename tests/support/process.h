// Runs a program to its end and captures what it wrote: for tests that drive the real executable.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct Finished {
    int status = -1;     // exit status; -1 when the program could not be started or was killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs `program` with `args`; `env` entries are set (or, with an empty value, removed) for the
// child only. Standard input is empty.
Finished run(const std::string& program, const std::vector<std::string>& args,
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

}  // namespace testsupport
