// The application object of the running copy, its commands, and the window operations of the
// main flow that other areas call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wv {
class WebView;
}
namespace tray {
class Tray;
}

namespace app {

// The script a `new` command runs in the page: the page opens a new job itself when it can,
// otherwise it goes to /ui/?new=1 on its own origin.
inline constexpr std::string_view kNewJobScript =
    "(typeof openNew === \"function\" && /\\/ui\\/?$/.test(location.pathname)) ? openNew() : "
    "location.assign(\"/ui/?new=1\")";

struct App {
    std::string url;         // the nesting cloud, without trailing "/"
    std::string exportsURL;  // the export service
    std::string libURL;      // the drawing service
    std::string root;        // the data root
    std::unique_ptr<wv::WebView> w;
    std::unique_ptr<tray::Tray> tray;
    std::mutex qidMu;
    std::function<void()> qidCancel;

    // Registers the page functions with the script bridge, in their fixed order. A registration
    // that fails is a programming error: it is logged and ends the process.
    void bind();
    // Carries out a command of a later start (main thread): quit ends the running copy, anything
    // else shows the window, and new also opens a new job in the page.
    void command(std::string_view cmd);
    void* hwnd() const;

    // Page functions.
    std::map<std::string, std::string> shellInfo() const;
};

}  // namespace app
