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

// Owns one handle of any kind and closes it with `Close` on every way out: the one idiom for
// Windows resources. A null value (and, for pointer handles, INVALID_HANDLE_VALUE) means none.
//   base::win::Key key;  RegOpenKeyExW(..., key.put());  ... key.get() ...
template <class T, auto Close>
class Unique {
public:
    Unique() = default;
    explicit Unique(T h) : h_(h) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, T{})) {}
    Unique& operator=(Unique&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, T{}));
        return *this;
    }
    ~Unique() { reset(); }

    // Closes the owned handle (if any) and takes `h`.
    void reset(T h = T{}) {
        T old = std::exchange(h_, h);
        if (isValid(old)) Close(old);
    }
    T get() const { return h_; }
    T release() { return std::exchange(h_, T{}); }
    // For out-parameters: closes the owned handle and gives the slot to fill.
    T* put() {
        reset();
        return &h_;
    }
    bool valid() const { return isValid(h_); }
    explicit operator bool() const { return valid(); }

private:
    static bool isValid(T h) {
        if constexpr (std::is_pointer_v<T>)
            return h != nullptr && h != INVALID_HANDLE_VALUE;
        else
            return h != T{};
    }
    T h_{};
};

template <class P>
void localFree(P p) {
    LocalFree(reinterpret_cast<HLOCAL>(p));
}
template <class I>
void comRelease(I* p) {
    p->Release();
}

using Key = Unique<HKEY, RegCloseKey>;
using Handle = Unique<HANDLE, CloseHandle>;
// Memory the system allocated for us with LocalAlloc (security descriptors, ACLs, argument lists).
template <class P>
using Local = Unique<P, localFree<P>>;

// The system's text for an error code, looked up in the message table of `module` first when one
// is given; without the line break and full stop at its end, and empty when there is none.
inline std::string messageText(DWORD code, HMODULE module = nullptr) {
    Local<wchar_t*> text;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
    std::wstring msg = n ? std::wstring(text.get(), n) : std::wstring();
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.'))
        msg.pop_back();
    return narrow(msg);
}

// Owns one reference to a typed COM interface: Unique with Release as its close function, plus
// the interface's methods through -> and QueryInterface.
template <class I>
class ComPtr : public Unique<I*, comRelease<I>> {
public:
    using Unique<I*, comRelease<I>>::Unique;
    I* operator->() const { return this->get(); }
    // Takes a new reference to `p`.
    static ComPtr share(I* p) {
        if (p) p->AddRef();
        return ComPtr(p);
    }
    // Asks the object for another interface; empty when it has none.
    template <class U>
    ComPtr<U> query(REFIID iid = __uuidof(U)) const {
        ComPtr<U> r;
        if (this->get()) this->get()->QueryInterface(iid, reinterpret_cast<void**>(r.put()));
        return r;
    }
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
