// The registry places of the CAD application as the Wine prefix keeps them: the text files
// user.reg (HKEY_CURRENT_USER) and system.reg (HKEY_LOCAL_MACHINE, whose 32-bit view lies under
// Software\Wow6432Node in a 64-bit prefix). Windows paths lie under the prefix's drive links.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/utf8.h"
#include "qid/locate.h"

namespace qid {

namespace {

namespace fs = std::filesystem;

std::string winePrefix() {
    if (auto p = base::sys::getEnv("WINEPREFIX"); p && !p->empty()) return *p;
    return base::sys::getEnv("HOME").value_or("") + "/.wine";
}

// Reads a quoted text of a registry file from s[i] (just after the opening quote) up to the closing
// one, undoing the file's escapes (\\, \", C escapes, \x with up to four hex digits for a UTF-16
// unit, up to three octal digits). `i` ends after the closing quote.
std::optional<std::string> unescape(std::string_view s, size_t& i, char close) {
    std::u16string out;
    while (i < s.size() && s[i] != close) {
        if (s[i] != '\\') {
            out += base::utf8::toUtf16(base::utf8::encode(base::utf8::decode(s, i)));
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        char e = s[i++];
        static constexpr std::string_view from = "abefnrtv", to = "\a\b\x1b\f\n\r\t\v";
        if (size_t k = from.find(e); k != std::string_view::npos) {
            out += char16_t(to[k]);
        } else if (e == 'x') {
            char16_t v = 0;
            for (int n = 0; n < 4 && i < s.size() && base::strings::hexValue(s[i]) >= 0; ++n)
                v = char16_t(v * 16 + base::strings::hexValue(s[i++]));
            out += v;
        } else if (e >= '0' && e <= '7') {
            char16_t v = char16_t(e - '0');
            for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n)
                v = char16_t(v * 8 + (s[i++] - '0'));
            out += v;
        } else {
            out += char16_t(static_cast<unsigned char>(e));
        }
    }
    if (i >= s.size()) return std::nullopt;
    ++i;
    return base::utf8::fromUtf16(out);
}

// A value of a registry file as text: REG_SZ or REG_EXPAND_SZ, written as a quoted text or as
// hex bytes of UTF-16; other types give nothing.
struct RegText {
    std::string text;
    bool expand = false;
};

std::optional<RegText> parseData(std::string_view d) {
    RegText v;
    size_t i = 0;
    if (d.starts_with("\"")) {
        i = 1;
    } else if (d.starts_with("str(2):\"") || d.starts_with("str(1):\"")) {
        v.expand = d[4] == '2';
        i = 8;
    } else if (d.starts_with("hex(2):") || d.starts_with("hex(1):")) {
        v.expand = d[4] == '2';
        std::string bytes;
        for (std::string_view item : base::strings::listItems(d.substr(7))) {
            auto b = base::strings::parseDigits(base::strings::trim(item, " \t\\"), 2, 16);
            if (!b) return std::nullopt;
            bytes += char(*b);
        }
        std::u16string units;
        for (size_t k = 0; k + 1 < bytes.size(); k += 2)
            units += char16_t(uint8_t(bytes[k]) | uint8_t(bytes[k + 1]) << 8);
        if (size_t z = units.find(u'\0'); z != std::u16string::npos) units.resize(z);
        v.text = base::utf8::fromUtf16(units);
        return v;
    } else {
        return std::nullopt;
    }
    auto text = unescape(d, i, '"');
    if (!text) return std::nullopt;
    v.text = std::move(*text);
    return v;
}

// The string values of one key of a registry file, by lower-case name.
using RegValues = std::map<std::string, RegText>;

// Reads the values of `key` (matched without regard to case) from the file; none when the file or
// the key is missing. A line that ends in a backslash goes on in the next one.
RegValues readKey(const std::string& file, std::string_view key) {
    RegValues values;
    auto text = base::fs::readFile(file);
    if (!text) return values;
    bool inKey = false;
    std::string_view all = *text;
    std::string line;
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view piece = base::strings::trim(all.substr(pos, end - pos), " \t\r");
        pos = end + 1;
        line += piece;
        if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            line.pop_back();
            continue;
        }
        std::string_view l = line;
        if (l.starts_with("[")) {
            size_t i = 1;
            auto name = unescape(l, i, ']');
            inKey = name && base::strings::equalFold(*name, key);
        } else if (inKey && l.starts_with("\"")) {
            size_t i = 1;
            auto name = unescape(l, i, '"');
            if (name && i < l.size() && l[i] == '=')
                if (auto v = parseData(l.substr(i + 1))) values[base::strings::lowered(*name)] = std::move(*v);
        }
        line.clear();
    }
    return values;
}

bool isWin64(const std::string& file) {
    auto text = base::fs::readFile(file);
    return text && text->find("\n#arch=win64") != std::string::npos;
}

// Expands %NAME% from the prefix's environment settings (the user's over the machine's) and the
// folders every prefix has; unknown names stay as they are.
std::string expandVars(const std::string& prefix, std::string_view s) {
    bool win64 = isWin64(prefix + "/system.reg");
    std::map<std::string, std::string> env = {
        {"systemdrive", "C:"},
        {"systemroot", "C:\\windows"},
        {"windir", "C:\\windows"},
        {"programdata", "C:\\ProgramData"},
        {"allusersprofile", "C:\\ProgramData"},
        {"public", "C:\\users\\Public"},
        {"programfiles", win64 ? "C:\\Program Files (x86)" : "C:\\Program Files"},
        {"programfiles(x86)", "C:\\Program Files (x86)"},
        {"commonprogramfiles", win64 ? "C:\\Program Files (x86)\\Common Files" : "C:\\Program Files\\Common Files"},
    };
    for (auto [file, key] :
         {std::pair{"/system.reg", "System\\CurrentControlSet\\Control\\Session Manager\\Environment"},
          std::pair{"/user.reg", "Environment"}})
        for (auto& [name, v] : readKey(prefix + file, key)) env[name] = v.text;
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t open = s.find('%', i), close = open == std::string_view::npos ? open : s.find('%', open + 1);
        if (close == std::string_view::npos) {
            out += s.substr(i);
            break;
        }
        out += s.substr(i, open - i);
        auto it = env.find(base::strings::lowered(s.substr(open + 1, close - open - 1)));
        if (it == env.end()) {
            out += s.substr(open, close - open);  // the closing % may open the next name
            i = close;
            continue;
        }
        out += it->second.find('%') == std::string::npos ? it->second : expandVars(prefix, it->second);
        i = close + 1;
    }
    return out;
}

// The entry of `dir` named `name`, or one whose name differs only in case (Windows ignores it).
fs::path childFold(const fs::path& dir, std::string_view name) {
    fs::path exact = dir / base::fs::path(name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(exact, ec))) return exact;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (base::strings::equalFold(base::fs::utf8(it->path().filename()), name)) return it->path();
    return exact;
}

}  // namespace

TablePlace readTablePlace(Hive hive, std::string_view key) {
    TablePlace p;
    p.where = std::string(hive == Hive::user ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + std::string(key);
    std::string prefix = winePrefix();
    std::string file = prefix + (hive == Hive::user ? "/user.reg" : "/system.reg");
    std::string stored(key);
    if (hive == Hive::machine && isWin64(file)) {
        size_t first = stored.find('\\');
        stored = stored.substr(0, first) + "\\Wow6432Node" + stored.substr(first);
    }
    RegValues values = readKey(file, stored);
    auto valueOf = [&](const char* name) {
        auto it = values.find(name);
        if (it == values.end()) return std::string();
        std::string v = it->second.expand ? expandVars(prefix, it->second.text) : it->second.text;
        return std::string(base::strings::trim(v, " \t\r\n\v\f"));
    };
    p.table = valueOf("tablepath");
    p.program = valueOf("programpath");
    return p;
}

std::string localTablePath(std::string_view windowsPath) {
    std::string slashed(windowsPath);
    std::ranges::replace(slashed, '\\', '/');
    if (!isAbsWindowsPath(windowsPath)) return slashed;
    fs::path at = base::fs::path(winePrefix()) / "dosdevices";
    std::string_view rest;
    if (windowsPath[1] == ':') {
        at /= base::fs::path(base::strings::lowered(windowsPath.substr(0, 2)));
        // The drive's own folder, so that the path names where the files really are.
        std::error_code ec;
        if (fs::path real = fs::canonical(at, ec); !ec) at = real;
        rest = windowsPath.substr(2);
    } else {
        at /= "unc";
        rest = windowsPath.substr(2);
    }
    for (auto part : std::views::split(rest, '\\'))
        if (!part.empty()) at = childFold(at, std::string_view(part.begin(), part.end()));
    return base::fs::utf8(at);
}

}  // namespace qid
