// Windows-only helpers: UTF-8 to UTF-16 for Win32 calls and back, owners of handles that
// close them on every way out, and calls of COM methods by their place in the method table.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

// Calls method `slot` of the COM object `obj`: reads the method table pointer at the start of the
// object, takes its entry `slot` and calls it with the object followed by `args`, each passed as a
// pointer-sized value (pointers and integers only). Returns the low 32 bits of the result, the
// method's HRESULT. Slots 0 to 2 are QueryInterface, AddRef and Release.
template <class... A>
    requires((std::is_pointer_v<A> || std::is_integral_v<A> || std::is_enum_v<A> || std::is_null_pointer_v<A>) &&
             ...)
HRESULT comCall(void* obj, unsigned slot, A... args) {
    auto word = []<class T>(T v) -> uintptr_t {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<uintptr_t>(v);
        else if constexpr (std::is_null_pointer_v<T>)
            return 0;
        else
            return static_cast<uintptr_t>(v);
    };
    using Method = uintptr_t(STDMETHODCALLTYPE*)(void*, decltype(word(args))...);
    void* entry = (*static_cast<void* const* const*>(obj))[slot];
    auto method = reinterpret_cast<Method>(entry);
    return static_cast<HRESULT>(static_cast<uint32_t>(method(obj, word(args)...)));
}

// Owns one reference to a COM object and releases it (slot 2) on every way out.
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~ComRef() { reset(); }
    void reset() {
        if (void* p = std::exchange(p_, nullptr)) comCall(p, 2);
    }
    void* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: drops the current reference and gives the slot to fill.
    void** put() {
        reset();
        return &p_;
    }

private:
    void* p_ = nullptr;
};

}  // namespace base::win
