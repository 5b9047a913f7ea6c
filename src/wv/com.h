// Small COM helpers: an owning interface pointer, a string that COM allocated for us, and the
// reference counting and QueryInterface of objects we implement.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace wv::com {

// Owns one reference to a COM interface.
template <class T>
class Ptr {
public:
    Ptr() = default;
    // Takes a new reference to `p`.
    explicit Ptr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    Ptr(const Ptr& o) : Ptr(o.p_) {}
    Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ptr& operator=(Ptr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ptr() { reset(); }

    // Takes over a reference that the caller already owns.
    static Ptr adopt(T* p) {
        Ptr r;
        r.p_ = p;
        return r;
    }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For out-parameters: drops the current reference and gives the slot to fill.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Asks the object for another interface; empty when it has none.
    template <class U>
    Ptr<U> query() const {
        Ptr<U> r;
        if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(r.put()));
        return r;
    }

private:
    T* p_ = nullptr;
};

// Makes an object of ours with its first reference owned by the result.
template <class T, class... A>
Ptr<T> make(A&&... args) {
    return Ptr<T>::adopt(new T(std::forward<A>(args)...));
}

// A UTF-16 string handed to us through an out-parameter (CoTaskMemAlloc); freed with CoTaskMemFree.
class TaskString {
public:
    TaskString() = default;
    TaskString(const TaskString&) = delete;
    TaskString& operator=(const TaskString&) = delete;
    ~TaskString() { CoTaskMemFree(p_); }
    wchar_t** put() {
        CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }
    const wchar_t* get() const { return p_; }
    std::wstring_view view() const { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

private:
    wchar_t* p_ = nullptr;
};

// A copy of `s` that the receiver frees with CoTaskMemFree (for our own out-parameters).
inline wchar_t* taskCopy(std::wstring_view s) {
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (!p) return nullptr;
    s.copy(p, s.size());
    p[s.size()] = L'\0';
    return p;
}

// Reference counting and QueryInterface for an object that implements the interface I (and the
// interfaces `Bases` that I extends): it answers IUnknown, I::iid and each Bases::iid. Objects
// start with one reference and delete themselves at the last Release.
template <class I, class... Bases>
class Object : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid) || (IsEqualIID(riid, Bases::iid) || ...)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    Object() = default;
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace wv::com
