#pragma once
// A shell window: a toplevel holding one web view, both made from the
// window's WindowDefinition. The window watches its page: a page that does
// not finish loading, whose web process stops responding or ends, is
// reloaded, and one that keeps failing is replaced by the failure message.
// Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "failure_page.hpp"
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
  // Loads uri (a load the window asks for): the load watchdog runs from here.
  void load(const std::string& uri);
  // Loads the page again after its web process ended.
  void recover();
  // Ends the web process for why; web-process-terminated follows.
  void end_web_process(PageEnd why);
  // Puts the failure message in place of the web view.
  void give_up(PageEnd why);
  void arm_load_watchdog();
  // Pings a loaded page's web process until the next load or its end.
  void start_pings();
  void disarm_watchdogs();

  static void on_destroy(GtkWidget* toplevel, gpointer data);
  static void on_view_close(WebKitWebView* view, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_stuck(gpointer data);
  static void on_responsive_changed(GObject* view, GParamSpec* property, gpointer data);
  static gboolean on_unresponsive(gpointer data);
  static gboolean on_ping_due(gpointer data);
  static void on_ping_answered(GObject* view, GAsyncResult* result, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  std::string label_;
  OnDestroyed onDestroyed_;
  // Declared before the toplevel, so it is released after it.
  GRef<WebKitWebView> view_;
  Toplevel toplevel_;
  std::string pageUrl_;      // the page being loaded or shown
  bool committed_ = false;   // a load has been committed: the view has a page to reload
  guint loadWatchdog_ = 0;   // runs while a load is under way
  guint hangWatchdog_ = 0;   // runs while the web process is unresponsive
  guint pingTimer_ = 0;      // runs while a loaded page is shown
  guint64 pings_ = 0;        // pings sent
  guint64 awaitedPing_ = 0;  // the ping not answered yet, 0 for none
  gint64 awaitedSince_ = 0;  // monotonic time it was sent
  // Answers to pings reach the window through it, if the window still exists.
  std::shared_ptr<Window*> self_ = std::make_shared<Window*>(this);
  PageEnd ending_ = PageEnd::LoadStuck;  // why the window ends the web process it ends
  int recoveries_ = 0;                   // consecutive failed recoveries
  gint64 loadFinishedAt_ = 0;  // monotonic time of the last finished load, 0 for none since the last end
  bool failed_ = false;        // the failure message is shown; no more recoveries
};

}  // namespace okno::gtk
