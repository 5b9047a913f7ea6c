#include <gtk/gtk.h>

#include "app.h"

namespace app {

void showWindow(void* window) {
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_deiconify(w);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
}

}  // namespace app

namespace app {

void hideWindow(void* window) { gtk_widget_hide(GTK_WIDGET(window)); }

}  // namespace app
