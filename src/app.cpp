#include "app.h"

#include "base/log.h"
#include "tray.h"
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

void App::bind() {
    mustBind(*w, "shellInfo", [this] { return shellInfo(); });
}

void App::command(std::string_view cmd) {
    if (cmd == "quit") {
        tray->quit(hwnd());
        return;
    }
    showWindow(hwnd());
    if (cmd == "new") w->eval(kNewJobScript);
}

void* App::hwnd() const { return w->window(); }

std::map<std::string, std::string> App::shellInfo() const {
    return {{"version", std::string(kVersion)}, {"url", url}};
}

}  // namespace app
