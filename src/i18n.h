// Texts and languages: the current language, and the operations that turn a text key and its
// arguments into a text or an error value in that language.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "i18n_table.h"

namespace i18n {

inline constexpr std::string_view kChinese = "zh-CN";
inline constexpr std::string_view kEnglish = "en";

consteval bool inTable(std::string_view key) {
    for (const TextEntry& e : kTexts)
        if (e.key == key) return true;
    return false;
}

// A text key. A key written in the code is checked against the table when the program is
// compiled; `Key::unchecked` is for keys that only exist at run time.
class Key {
public:
    consteval Key(const char* key) : name_(key) {
        if (!inTable(name_)) throw "unknown text key";  // not a constant: compilation fails
    }
    static Key unchecked(std::string_view key) { return Key(key, 0); }
    std::string_view name() const { return name_; }

private:
    Key(std::string_view key, int) : name_(key) {}
    std::string_view name_;
};

// The language of the operating system's user interface: "zh-CN" for any Chinese interface,
// "en" otherwise.
std::string systemLang();
// Maps a Windows language identifier to our language (its primary language 4 is Chinese).
std::string langOfLangId(unsigned langId);
// Maps the value of a POSIX locale variable (zh_TW.UTF-8, en_US, …) to our language.
std::string langOfLocale(std::string_view locale);

std::string lang();
// Accepts exactly "zh-CN" or "en"; any other value leaves the language unchanged.
base::Status setLang(std::string_view l);

// The key's text in the current language. A key missing from the table ends the process.
std::string_view text(Key key);

// The key's text; with arguments, the text used as a format and filled with them.
inline std::string tr(Key key) { return std::string(text(key)); }
template <class A0, class... A>
std::string tr(Key key, const A0& a0, const A&... args) {
    return base::format(text(key), a0, args...);
}

// An error whose message is the key's text filled with the arguments; an error given for %w
// stays attached as the cause.
template <class... A>
base::Error errorf(Key key, const A&... args) {
    return base::errorf(text(key), args...);
}

}  // namespace i18n
