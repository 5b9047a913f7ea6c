#include "qid/locate.h"

#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "i18n.h"
#include "qid/drawing.h"
#include "qid/tables.h"

namespace qid {

namespace {

struct LocationsKey {
    std::string_view app;
    std::string_view product;
};

// The settings key of each supported release, by the application name its drawings carry.
constexpr LocationsKey kLocationsKeys[] = {{"JoinwrightPro111", "JoinwrightPro11.1"}};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isDriveLetter(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// The length of the volume name: "C:", "\\server\share", or 0.
size_t volumeLength(std::string_view p) {
    if (isDriveLetter(p)) return 2;
    if (p.size() < 3 || !isSeparator(p[0]) || !isSeparator(p[1]) || isSeparator(p[2])) return 0;
    size_t server = p.find_first_of("\\/", 2);
    if (server == std::string_view::npos || server + 1 >= p.size() || isSeparator(p[server + 1])) return 0;
    size_t share = p.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? p.size() : share;
}

}  // namespace

bool isAbsWindowsPath(std::string_view p) {
    size_t v = volumeLength(p);
    if (v == 0) return false;
    if (!isDriveLetter(p)) return true;  // a UNC name is absolute by itself
    return p.size() > 2 && isSeparator(p[2]);
}

std::string cleanWindowsPath(std::string_view p) {
    size_t v = volumeLength(p);
    std::string volume(p.substr(0, v));
    for (char& c : volume)
        if (c == '/') c = '\\';
    std::string_view rest = p.substr(v);
    bool rooted = !rest.empty() && isSeparator(rest.front());
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < rest.size()) {
        size_t end = rest.find_first_of("\\/", i);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view part = rest.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = volume;
    if (rooted) out += '\\';
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\\';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

base::Result<TableDir> locateTableDir(std::string_view app) {
    const LocationsKey* row = nullptr;
    for (const auto& k : kLocationsKeys)
        if (k.app == app) row = &k;
    if (!row) return base::fail(i18n::errorf("qid_version", app, app, kSupportedApp));

    std::string product(row->product);
    std::string userKey = "Software\\Brevolt\\" + product + "\\Locations";
    std::string machineKey = "SOFTWARE\\Brevolt\\" + product + "\\CurrentVersion";
    TablePlace user = readTablePlace(Hive::user, userKey);
    TablePlace machine = readTablePlace(Hive::machine, machineKey);

    const TablePlace* from = !user.table.empty() ? &user : !machine.table.empty() ? &machine : nullptr;
    if (!from) return base::fail(i18n::errorf("tbl_no_locations", app, userKey, machineKey));

    TableDir out{from->table, from->where + "\\TablePath = " + from->table};
    if (!isAbsWindowsPath(from->table)) {
        std::string program = !from->program.empty()  ? from->program
                              : !user.program.empty() ? user.program
                                                      : machine.program;
        if (program.empty()) return base::fail(i18n::errorf("tbl_relative", from->where, from->table));
        out.dir = program + "\\" + from->table;
        out.where += "（相对 ProgramPath " + program + "）";
    }
    std::string cleaned = cleanWindowsPath(out.dir);
    out.dir = localTablePath(cleaned);
    std::error_code ec;
    if (!std::filesystem::is_directory(base::fs::path(out.dir), ec))
        return base::fail(i18n::errorf("tbl_missing_dir", app, out.dir, from->where));
    return out;
}

}  // namespace qid
