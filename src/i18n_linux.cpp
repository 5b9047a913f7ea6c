#include <cstdlib>

#include "i18n.h"

namespace i18n {

std::string systemLang() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return langOfLocale(v);
    }
    return std::string(kEnglish);
}

}  // namespace i18n
