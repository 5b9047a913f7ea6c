// Environment variables set for the length of a test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/sys.h"
#ifdef _WIN32
#include "base/win.h"
#endif

namespace testsupport {

// Sets (or, with nothing, removes) an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), old_(base::sys::getEnv(name_)) {
        put(value);
    }
    ~EnvVar() { put(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    // Changes the value for the rest of the object's life; the old one still comes back at its end.
    void set(const std::optional<std::string>& v) { put(v); }

private:
    void put(const std::optional<std::string>& v) {
#ifdef _WIN32
        // Both the C runtime's copy and the process environment (what GetEnvironmentVariableW reads).
        _wputenv_s(base::win::wide(name_).c_str(), v ? base::win::wide(*v).c_str() : L"");
        SetEnvironmentVariableW(base::win::wide(name_).c_str(), v ? base::win::wide(*v).c_str() : nullptr);
#else
        if (v)
            setenv(name_.c_str(), v->c_str(), 1);
        else
            unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testsupport
