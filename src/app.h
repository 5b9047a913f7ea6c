// The application object of the running copy, its commands, and the window operations of the
// main flow that other areas call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/window.h"
#include "context.h"

namespace wv {
class WebView;
}
namespace tray {
class Tray;
}
namespace qid {
struct ImportEnv;
}

namespace app {

// The script a `new` command runs in the page: the page opens a new job itself when it can,
// otherwise it goes to /ui/?new=1 on its own origin.
inline constexpr std::string_view kNewJobScript =
    "(typeof openNew === \"function\" && /\\/ui\\/?$/.test(location.pathname)) ? openNew() : "
    "location.assign(\"/ui/?new=1\")";

// What shellInfo tells the page.
struct Info {
    std::string url;  // the nesting cloud
    std::string version;

    static constexpr auto jsonFields() {
        return std::tuple{base::json::field("url", &Info::url), base::json::field("version", &Info::version)};
    }
};

struct App {
    App(Services services, DataRoot root) : services(std::move(services)), root(std::move(root)) {}

    const Services services;
    const DataRoot root;
    std::unique_ptr<wv::WebView> w;
    std::unique_ptr<tray::Tray> tray;
    // The cancel function of the drawing import started last (none when none runs), and its lock.
    std::mutex qidMu;
    std::function<void()> qidCancel;

    // Registers the page functions with the script bridge, in their fixed order. A registration
    // that fails is a programming error: it is logged and ends the process.
    void bind();
    // Carries out a command of a later start (main thread): quit ends the running copy, anything
    // else shows the window, and new also opens a new job in the page.
    void command(std::string_view cmd);
    // The host window: the owner of dialogs and the window the tray restores.
    base::Window window() const;

    // Page functions.
    Info shellInfo() const;

private:
    // The drawing import's hold on the window: the file dialog over it, page scripts queued to it.
    qid::ImportEnv qidImport();
};

}  // namespace app
