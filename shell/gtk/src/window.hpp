#pragma once
// A shell window: a toplevel holding one web view, both made from the
// window's WindowDefinition. The window watches its page: a page that does
// not finish loading, or whose web process ends, is reloaded, and one that
// keeps failing is replaced by the failure page. Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "glib_ref.hpp"
#include "okno/app.hpp"
#include "okno/renderer.hpp"

namespace okno::gtk {

struct ViewOptions {
  WebKitWebContext* context = nullptr;
  std::vector<std::string_view> scripts;  // for the top frame at document start, in order
  Renderer renderer = Renderer::Default;
  bool automation = false;  // the view may be driven by a WebDriver session
};

// The web view of def; null when WebKit cannot make it.
GRef<WebKitWebView> make_view(const WindowDefinition& def, const ViewOptions& options);

// The toplevel of def with its title, size, placement, hints and icon (no
// icon when the image is empty); null when GTK cannot make it.
Toplevel make_toplevel(const WindowDefinition& def, const Image& icon);

class Window {
 public:
  // Runs once the toplevel is being destroyed (closed by the user or, under
  // automation, by the view's close request); it may destroy this Window.
  using OnDestroyed = std::function<void(Window&)>;

  // Puts view into toplevel and connects the window's signals.
  Window(std::string label, Toplevel toplevel, GRef<WebKitWebView> view, bool automation,
         OnDestroyed onDestroyed);
  // Disconnects the signals and destroys the toplevel if it is still there.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_.get(); }

  // Applies def's initial state, starts loading url and shows the window.
  // The load starts first: the web and network processes spawn and the
  // entry page is requested while the window is still being mapped.
  void open(const WindowDefinition& def, const std::string& url);

 private:
  static void on_destroy(GtkWidget* toplevel, gpointer data);
  static void on_view_close(WebKitWebView* view, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_stuck(gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  std::string label_;
  OnDestroyed onDestroyed_;
  // Declared before the toplevel, so it is released after it.
  GRef<WebKitWebView> view_;
  Toplevel toplevel_;
  guint watchdog_ = 0;
  int recoveries_ = 0;         // consecutive failed recoveries
  gint64 loadFinishedAt_ = 0;  // monotonic time of the last finished load, 0 for none since the last end
  bool failed_ = false;        // the failure page is shown; no more recoveries
};

}  // namespace okno::gtk
