// printf-style formatting with the placeholders that texts and log lines use.
//
//   %s  text (an error prints its message)         %d  integer in decimal
//   %v  default form: texts, errors, integers, floats in shortest form, durations like 1h2m3.5s
//   %w  an error's message (errorf keeps the error as the cause)
//   %q  double-quoted text with backslash escapes  %.200s  at most 200 characters of a text
//   %g  shortest float (210, 215.9, 1e+06)          %.1f   fixed decimals
//   %x %X %08x %#x  hexadecimal                     %%     a percent sign
//
// Widths count characters, not bytes. A missing argument prints as %!v(MISSING), a surplus one
// as %!(EXTRA …), so a wrong call is visible in the output instead of crashing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// One formatting argument. It refers to, and does not copy, texts and errors: it lives only for
// the duration of one formatting call.
class Arg {
public:
    enum class Kind { text, sint, uint, real, boolean, error, duration };

    Arg(const char* s) : kind_(Kind::text), text_(s ? s : "") {}
    Arg(std::string_view s) : kind_(Kind::text), text_(s) {}
    Arg(const std::string& s) : kind_(Kind::text), text_(s) {}
    Arg(bool b) : kind_(Kind::boolean), sint_(b) {}
    template <std::signed_integral T>
    Arg(T v) : kind_(Kind::sint), sint_(v) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Arg(T v) : kind_(Kind::uint), uint_(v) {}
    template <std::floating_point T>
    Arg(T v) : kind_(Kind::real), real_(static_cast<double>(v)) {}
    Arg(const Error& e) : kind_(Kind::error), error_(&e) {}
    template <class Rep, class Period>
    Arg(std::chrono::duration<Rep, Period> d)
        : kind_(Kind::duration),
          sint_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    int64_t sint() const { return sint_; }
    uint64_t uint() const { return uint_; }
    double real() const { return real_; }
    const Error& error() const { return *error_; }

private:
    Kind kind_;
    std::string_view text_;
    int64_t sint_ = 0;
    uint64_t uint_ = 0;
    double real_ = 0;
    const Error* error_ = nullptr;
};

// Formats `fmt` with `args`. When `wrapped` is given, it receives the first error that filled a
// %w placeholder (or stays untouched when there was none).
std::string formatArgs(std::string_view fmt, std::initializer_list<Arg> args,
                       const Error** wrapped = nullptr);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    return formatArgs(fmt, {Arg(args)...});
}

// An error whose message is `fmt` filled with `args`; an error given for %w becomes its cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
    const Error* cause = nullptr;
    std::string message = formatArgs(fmt, {Arg(args)...}, &cause);
    return Error(std::move(message), cause);
}

// Single forms, used by the formatter and by others that print the same way.
std::string quote(std::string_view s);                 // %q
std::string shortestFloat(double v);                   // %g and %v of a float
std::string durationText(std::chrono::nanoseconds d);  // %v of a duration: 30m0s, 1.5s, 250ms
// The first `n` characters (code points) of a UTF-8 text.
std::string_view cutChars(std::string_view s, size_t n);

}  // namespace base
