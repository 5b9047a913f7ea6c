// Linux-only owners of GLib memory and GObject references, released on every way out: the GLib
// side of the one handle idiom (base/win.h has the Windows side).
//   base::glib::Ref<GtkWidget> w(gtk_label_new("..."));   base::glib::Str s(g_strdup("..."));
#pragma once

#include <glib-object.h>

#include <memory>

namespace base::glib {

template <auto Free>
struct Call {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

// One GObject reference (g_object_unref).
template <class T>
using Ref = std::unique_ptr<T, Call<g_object_unref>>;
// A string or block that GLib allocated for us (g_free).
using Str = std::unique_ptr<gchar, Call<g_free>>;
// Any other GLib-allocated value with its own free function: Owned<GUri, g_uri_unref>.
template <class T, auto Free>
using Owned = std::unique_ptr<T, Call<Free>>;

}  // namespace base::glib
