#include <gtk/gtk.h>

#include "base/window.h"

namespace base {

void showWindow(Window w) {
    if (!w) return;
    GtkWindow* window = GTK_WINDOW(w.native);
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

void hideWindow(Window w) {
    if (w) gtk_widget_hide(GTK_WIDGET(w.native));
}

}  // namespace base
