#include <gio/gio.h>

#include "base/format.h"
#include "base/glib.h"
#include "winapi.h"

namespace winapi {

namespace {

// An address keeps its scheme ("https://…", "mailto:…"); anything else is a file, made absolute
// against the current folder.
std::string uriOf(std::string_view target) {
    std::string t(target);
    base::glib::Str scheme(g_uri_parse_scheme(t.c_str()));
    if (scheme) return t;
    base::glib::Ref<GFile> file(g_file_new_for_path(t.c_str()));
    base::glib::Str uri(g_file_get_uri(file.get()));
    return std::string(uri.get());
}

}  // namespace

base::Status shellOpen(std::string_view target) {
    if (target.find('\0') != std::string_view::npos) return base::fail("the text holds a NUL character");
    std::string uri = uriOf(target);
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
    base::glib::Owned<GError, g_error_free> err(raw);
    return base::fail(base::format("cannot open %s: %s", target, err ? err->message : "no program for it"));
}

}  // namespace winapi
