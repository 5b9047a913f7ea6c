// The Linux pickers: GTK's file chooser with the same titles, choices and filter as the Windows
// dialogs. GTK runs on one thread only, so a worker hands the dialog to that thread and waits.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/gtkmain.h"
#include "base/log.h"
#include "dialog.h"

namespace dialog {

namespace {

struct WidgetDestroyer {
    void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};

base::Error noDisplay() { return base::Error("gtk_init_check: no display"); }

// The code the start-folder log line shows: what Windows reports for the same reason, so that the
// line reads alike on both systems.
uint32_t startFolderCode(int err) {
    switch (err) {
    case ENOENT: return 0x80070002;   // the file cannot be found
    case ENOTDIR: return 0x80070003;  // the path cannot be found
    case EACCES: return 0x80070005;   // access is denied
    default: return 0x80004005;       // unspecified failure
    }
}

// GTK compares patterns with case, Windows' dialogs without: each letter becomes a class of both
// cases, so that *.qid offers DRAWING.QID too. A pattern with classes or escapes of its own is
// taken as it is.
std::string anyCase(std::string_view pattern) {
    if (pattern.find_first_of("[\\") != std::string_view::npos) return std::string(pattern);
    std::string out;
    for (char c : pattern) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

struct Chooser {
    std::string_view title, start;
    bool multi, folders;
    std::string_view kind;
    const std::vector<std::string>& patterns;
};

// The chooser itself; GTK thread only.
base::Result<std::vector<std::string>> choose(base::Window owner, const Chooser& c) {
    if (!base::gtk::init()) return base::fail(noDisplay());

    const std::string title(c.title);
    // GTK's own translations of its button labels, as its own dialogs show them.
    const char* accept = g_dgettext("gtk30", c.folders ? "_Select" : "_Open");
    const char* cancel = g_dgettext("gtk30", "_Cancel");
    std::unique_ptr<GtkWidget, WidgetDestroyer> widget(gtk_file_chooser_dialog_new(
        title.c_str(), owner ? GTK_WINDOW(owner.native) : nullptr,
        c.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, cancel,
        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr));
    GtkWindow* window = GTK_WINDOW(widget.get());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget.get());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_position(window, owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(widget.get()), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, c.multi);

    if (!c.folders) {
        std::string name = std::string(c.kind) + " (";
        GtkFileFilter* filter = gtk_file_filter_new();
        for (size_t i = 0; i < c.patterns.size(); ++i) {
            if (i) name += ';';
            name += c.patterns[i];
            gtk_file_filter_add_pattern(filter, anyCase(c.patterns[i]).c_str());
        }
        name += ')';
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }

    if (!c.start.empty()) {
        const std::string start(c.start);
        struct stat st;
        if (stat(start.c_str(), &st) != 0)
            base::logf("选文件夹：起始目录 %s 打不开（0x%08X），从系统记着的位置开始", start, startFolderCode(errno));
        else if (!S_ISDIR(st.st_mode))
            base::logf("选文件夹：起始目录 %s 打不开（0x%08X），从系统记着的位置开始", start, uint32_t{0x8007010B});
        else
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }

    std::vector<std::string> paths;
    if (gtk_dialog_run(GTK_DIALOG(widget.get())) != GTK_RESPONSE_ACCEPT) return paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
    return paths;
}

// The chooser on the GTK thread, from whichever thread asks.
base::Result<std::vector<std::string>> chooseOnGtkThread(base::Window owner, const Chooser& c) {
    // No display: nothing would ever show; do not wait for a main loop that may never turn.
    if (!base::gtk::onMainThread() && base::gtk::unavailable()) return base::fail(noDisplay());
    base::Result<std::vector<std::string>> result;
    base::gtk::runOnMainThread([&] { result = choose(owner, c); });
    return result;
}

}  // namespace

base::Result<std::vector<std::string>> openDialog(base::Window owner, std::string_view title, std::string_view start,
                                                  bool multi, bool folders, std::string_view kind,
                                                  const std::vector<std::string>& patterns) {
    return chooseOnGtkThread(owner, Chooser{title, start, multi, folders, kind, patterns});
}

base::Result<std::string> openFileDialog(base::Window owner, std::string_view title, std::string_view start,
                                         std::string_view kind, std::string_view pattern) {
    const std::vector<std::string> patterns{std::string(pattern)};
    auto paths = TRY(chooseOnGtkThread(owner, Chooser{title, start, false, false, kind, patterns}));
    return paths.empty() ? std::string() : std::move(paths.front());
}

}  // namespace dialog
