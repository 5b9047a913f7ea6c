#include "app.h"

#include "account.h"
#include "base/log.h"
#include "base/window.h"
#include "export.h"
#include "files.h"
#include "tray.h"
#include "update.h"
#include "upload.h"
#include "version.h"
#include "wv/webview.h"

namespace app {

namespace {

template <class F>
void mustBind(wv::WebView& w, const char* name, F fn) {
    if (auto st = w.bind(name, std::move(fn)); !st)
        base::fatal(base::format("page function %s cannot be registered: %v", name, st.error()));
}

}  // namespace

// In the fixed order of the page functions; the ones of areas still to come join at their place.
void App::bind() {
    mustBind(*w, "shellInfo", [this] { return shellInfo(); });
    mustBind(*w, "shellAccount", [this] { return account::shellAccount(root); });
    mustBind(*w, "shellSaveKey", [this](std::string key) { return account::shellSaveKey(root, exportsURL, key); });
    mustBind(*w, "shellLogout", [this] { return account::shellLogout(root); });
    mustBind(*w, "shellSetLang", [this](std::string l) { return files::shellSetLang(root, l); });
    mustBind(*w, "shellUpgrade", [this] { return update::shellUpgrade(url); });
    mustBind(*w, "shellUploadFolders", [this] { return upload::shellUploadFolders(root, url, hwnd()); });
    mustBind(*w, "shellOpenFiles",
             [this](std::string format) { return upload::shellOpenFiles(root, url, hwnd(), format); });
    mustBind(*w, "shellWriteExport", [this](std::string download, std::string machine, std::string prefix) {
        return exports::shellWriteExport(root, url, hwnd(), download, machine, prefix);
    });
    mustBind(*w, "shellFolders", [this] { return files::shellFolders(root); });
    mustBind(*w, "shellSaveFolders", [this](std::string drawings) { return files::shellSaveFolders(root, drawings); });
    mustBind(*w, "shellCheckFolder", [](std::string p) { return files::shellCheckFolder(p); });
    mustBind(*w, "shellPickFolder",
             [this](std::string title, std::string start) { return files::shellPickFolder(hwnd(), title, start); });
    mustBind(*w, "shellOutputDir", [this](std::string machine, bool change) {
        return files::shellOutputDir(root, hwnd(), machine, change);
    });
    mustBind(*w, "shellOutputDirs", [this] { return files::shellOutputDirs(root); });
}

void App::command(std::string_view cmd) {
    if (cmd == "quit") {
        tray->quit(base::Window{hwnd()});
        return;
    }
    base::showWindow(base::Window{hwnd()});
    if (cmd == "new") w->eval(kNewJobScript);
}

void* App::hwnd() const { return w->window(); }

std::map<std::string, std::string> App::shellInfo() const {
    return {{"version", std::string(version::kVersion)}, {"url", url}};
}

}  // namespace app
