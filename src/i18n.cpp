#include "i18n.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"

namespace i18n {
namespace {

const std::unordered_map<std::string_view, const TextEntry*>& table() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const TextEntry*>;
        for (const TextEntry& e : kTexts) m->emplace(e.key, &e);
        return m;
    }();
    return *map;
}

std::shared_mutex langMu;
std::string curLang = systemLang();

}  // namespace

std::string langOfLangId(unsigned langId) {
    constexpr unsigned LANG_CHINESE = 0x04;
    return (langId & 0x3FF) == LANG_CHINESE ? std::string(kChinese) : std::string(kEnglish);
}

std::string langOfLocale(std::string_view locale) {
    return locale.starts_with("zh") ? std::string(kChinese) : std::string(kEnglish);
}

std::string lang() {
    std::shared_lock lock(langMu);
    return curLang;
}

base::Status setLang(std::string_view l) {
    if (l != kChinese && l != kEnglish) return base::fail(base::errorf("unknown language %q (zh-CN / en)", l));
    std::unique_lock lock(langMu);
    curLang = l;
    return {};
}

std::string_view text(Key key) {
    auto it = table().find(key.name());
    if (it == table().end()) base::fatal("i18n: no text for " + std::string(key.name()));
    std::shared_lock lock(langMu);
    return curLang == kEnglish ? it->second->en : it->second->zh;
}

}  // namespace i18n
