// Windows-only helpers: UTF-8 to UTF-16 for Win32 calls and back, and owners of handles that
// close them on every way out.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace base::win {

inline std::wstring wide(std::string_view s) {
    std::u16string u = utf8::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view s) {
    return utf8::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// An owned registry key.
class Key {
public:
    Key() = default;
    explicit Key(HKEY k) : k_(k) {}
    Key(Key&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
    Key& operator=(Key&& o) noexcept {
        if (this != &o) {
            reset();
            k_ = std::exchange(o.k_, nullptr);
        }
        return *this;
    }
    ~Key() { reset(); }
    void reset() {
        if (k_) RegCloseKey(k_);
        k_ = nullptr;
    }
    HKEY get() const { return k_; }
    HKEY* out() {
        reset();
        return &k_;
    }

private:
    HKEY k_ = nullptr;
};

// An owned kernel handle (INVALID_HANDLE_VALUE and null both mean none).
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }

private:
    HANDLE h_ = nullptr;
};

}  // namespace base::win
