// What the pickers do around the platform's dialog: scripted answers in place of the dialog, and
// the report of a dialog that fails.
#include "dialog.h"

#include <deque>
#include <mutex>

#include "base/log.h"
#include "base/sys.h"
#include "desktop.h"
#include "i18n.h"

namespace dialog {

namespace {

std::mutex testPicksMu;
std::deque<std::string> testPicks;  // guarded by testPicksMu; only shrinks after loading

// The parts of `s` between the separators, empty ones included.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (;;) {
        size_t at = s.find(sep);
        parts.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// A list as the log shows it: the items between brackets, separated by blanks.
std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += ' ';
        text += items[i];
    }
    return text + "]";
}

// A picker that reports its own failure: one log line, and a box over the owner with the picker's
// title.
void report(base::Window owner, std::string_view title, std::string_view logFormat, const base::Error& err) {
    base::logf(logFormat, err);
    desktop::messageBox(owner, title, i18n::tr("pick_failed", err.message()));
}

constexpr std::string_view folderFailed = "选文件夹对话框出错：%v";
constexpr std::string_view filesFailed = "打开文件对话框出错：%v";

}  // namespace

void loadTestPicks() {
    std::string value = base::sys::getEnv("OMBREL_TEST_PICKS").value_or("");
    std::vector<std::string> items;
    if (!value.empty()) items = split(value, '|');
    {
        std::lock_guard lock(testPicksMu);
        testPicks.assign(items.begin(), items.end());
    }
    if (!items.empty()) base::logf("自动测试：选文件夹不弹框，依次用 %v", listText(items));
}

std::string testPick() {
    std::lock_guard lock(testPicksMu);
    if (testPicks.empty()) return {};
    std::string answer = std::move(testPicks.front());
    testPicks.pop_front();
    return answer;
}

std::string pickFolder(base::Window owner, std::string_view title, std::string_view start) {
    if (std::string answer = testPick(); !answer.empty()) return answer;
    auto paths = openDialog(owner, title, start, false, true, {}, {});
    if (!paths) {
        report(owner, title, folderFailed, paths.error());
        return {};
    }
    return paths->empty() ? std::string() : std::move(paths->front());
}

std::vector<std::string> pickFolders(base::Window owner, std::string_view title, std::string_view start) {
    if (std::string answer = testPick(); !answer.empty()) return split(answer, ';');
    auto paths = openDialog(owner, title, start, true, true, {}, {});
    if (!paths) {
        report(owner, title, folderFailed, paths.error());
        return {};
    }
    return std::move(*paths);
}

std::vector<std::string> pickFiles(base::Window owner, std::string_view title, std::string_view start,
                                   std::string_view kind, const std::vector<std::string>& patterns) {
    if (std::string answer = testPick(); !answer.empty()) return split(answer, ';');
    auto paths = openDialog(owner, title, start, true, false, kind, patterns);
    if (!paths) {
        report(owner, title, filesFailed, paths.error());
        return {};
    }
    return std::move(*paths);
}

base::Result<std::string> pickFile(base::Window owner, std::string_view title, std::string_view start,
                                   std::string_view kind, std::string_view pattern) {
    if (std::string answer = testPick(); !answer.empty()) return answer;
    return openFileDialog(owner, title, start, kind, pattern);
}

}  // namespace dialog
