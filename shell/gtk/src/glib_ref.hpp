#pragma once
// Owning holders for GLib objects kept beyond one scope (members, objects
// handed from one function to another). Within one scope the backend uses
// g_autoptr; both release exactly the one reference they were given.
#include <gtk/gtk.h>

#include <memory>

namespace okno::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// One strong reference to a GObject.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of our own on object, sinking a floating one (a new
// widget), so that the holder owns it whoever else holds it too.
template <class T>
GRef<T> ref_sink(T* object) {
  return GRef<T>(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// A toplevel window with a reference of our own. GTK keeps toplevels alive
// until they are destroyed, so releasing one destroys it first, unless it is
// already being destroyed (closed by the user).
struct ToplevelDestroy {
  void operator()(GtkWidget* toplevel) const {
    if (!toplevel) return;
    if (!gtk_widget_in_destruction(toplevel)) gtk_widget_destroy(toplevel);
    g_object_unref(toplevel);
  }
};
using Toplevel = std::unique_ptr<GtkWidget, ToplevelDestroy>;

}  // namespace okno::gtk
