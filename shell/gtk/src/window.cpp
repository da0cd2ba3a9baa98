#include "window.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "failure_page.hpp"
#include "startup_trace.hpp"

namespace okno::gtk {

namespace {

// WebKit features the shell sets for its views (a WebKit without one has
// nothing to set):
// - HiddenPageDOMTimerThrottling, off: WebKit slows the timers of a page
//   whose window is minimised or hidden (a 1 s interval then fires about
//   every 2 s). The shell's pages are applications that count time with
//   their timers, so they keep their intervals while hidden.
void set_features(WebKitSettings* settings) {
  static constexpr std::pair<std::string_view, gboolean> kFeatures[] = {
      {"HiddenPageDOMTimerThrottling", FALSE},
  };
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (const auto& [name, enabled] : kFeatures)
      if (id == name) webkit_settings_set_feature_enabled(settings, feature, enabled);
  }
}

}  // namespace

GRef<WebKitWebView> make_view(const WindowDefinition& def, const ViewOptions& options) {
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  static const gchar* const kAllowList[] = {"okno://*/*", nullptr};
  for (std::string_view script : options.scripts) {
    const std::string source(script);
    g_autoptr(WebKitUserScript) user =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowList, nullptr);
    webkit_user_content_manager_add_script(content, user);
  }
  trace::add_page_probes(content);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !def.javascriptDisabled);
  // The alarm starts from a countdown tick, not from a click.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (options.renderer == Renderer::Cpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (def.userAgent) webkit_settings_set_user_agent(settings, def.userAgent->c_str());
  set_features(settings);
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  GRef<WebKitWebView> view = ref_sink(static_cast<WebKitWebView*>(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", options.context, "user-content-manager", content, "settings",
      settings, "website-policies", policies, "is-ephemeral", def.incognito ? TRUE : FALSE,
      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr)));
  if (view && def.backgroundColor) {
    const auto& c = *def.backgroundColor;
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(view.get(), &rgba);
  }
  return view;
}

namespace {

void set_icon(GtkWindow* w, const Image& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < static_cast<std::size_t>(icon.width) * icon.height * 4)
    return;
  // No copy: the pixels are constant data of the program.
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
      const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(w, pixbuf);
}

}  // namespace

Toplevel make_toplevel(const WindowDefinition& def, const Image& icon) {
  GtkWidget* created = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!created) return nullptr;
  Toplevel top(GTK_WIDGET(g_object_ref(created)));
  GtkWindow* w = GTK_WINDOW(top.get());
  gtk_window_set_title(w, def.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(def.width), static_cast<int>(def.height));
  gtk_window_set_resizable(w, def.resizable);
  gtk_window_set_decorated(w, def.decorations);
  gtk_window_set_deletable(w, def.closable);
  gtk_window_set_position(w, def.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_keep_above(w, def.alwaysOnTop);
  gtk_window_set_keep_below(w, def.alwaysOnBottom);
  gtk_window_set_skip_taskbar_hint(w, def.skipTaskbar);
  gtk_window_set_accept_focus(w, def.focusable);
  gtk_window_set_focus_on_map(w, def.focus);
  if (def.visibleOnAllWorkspaces) gtk_window_stick(w);
  if (def.x && def.y) gtk_window_move(w, static_cast<int>(*def.x), static_cast<int>(*def.y));
  GdkGeometry geometry{};
  int hints = 0;
  if (def.minWidth || def.minHeight) {
    geometry.min_width = static_cast<int>(def.minWidth.value_or(0));
    geometry.min_height = static_cast<int>(def.minHeight.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (def.maxWidth || def.maxHeight) {
    geometry.max_width = static_cast<int>(def.maxWidth.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(def.maxHeight.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (def.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *def.theme == Theme::Dark ? TRUE : FALSE, nullptr);
  }
  set_icon(w, icon);
  return top;
}

Window::Window(std::string label, Toplevel toplevel, GRef<WebKitWebView> view, bool automation,
               OnDestroyed onDestroyed)
    : label_(std::move(label)),
      onDestroyed_(std::move(onDestroyed)),
      view_(std::move(view)),
      toplevel_(std::move(toplevel)) {
  GtkWidget* top = toplevel_.get();
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view_.get()));
  g_signal_connect(top, "destroy", G_CALLBACK(&Window::on_destroy), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&Window::on_load_changed), this);
  if (trace::enabled()) {
    g_signal_connect(top, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       trace::once("window shown");
                       return FALSE;
                     }),
                     nullptr);
  }
  g_signal_connect(view_.get(), "notify::is-web-process-responsive",
                   G_CALLBACK(&Window::on_responsive_changed), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(&Window::on_web_process_terminated),
                   this);
  if (automation) g_signal_connect(view_.get(), "close", G_CALLBACK(&Window::on_view_close), this);
}

Window::~Window() {
  disarm_watchdogs();
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(toplevel_.get(), this);
}

void Window::open(const WindowDefinition& def, const std::string& url) {
  GtkWindow* w = GTK_WINDOW(toplevel_.get());
  if (def.maximized) gtk_window_maximize(w);
  if (def.fullscreen) gtk_window_fullscreen(w);
  load(url);
  gtk_widget_show(GTK_WIDGET(view_.get()));
  if (def.visible) gtk_widget_show(toplevel_.get());
}

void Window::load(const std::string& uri) {
  pageUrl_ = uri;
  arm_load_watchdog();
  webkit_web_view_load_uri(view_.get(), uri.c_str());
}

// A view that has committed a page reloads it (keeping its place in the
// history); one that has none yet loads the page it was asked for again.
void Window::recover() {
  if (!committed_) {
    load(pageUrl_);
    return;
  }
  arm_load_watchdog();
  webkit_web_view_reload(view_.get());
}

void Window::arm_load_watchdog() {
  if (loadWatchdog_ == 0)
    loadWatchdog_ = g_timeout_add_seconds(kWatchdogSeconds, &Window::on_load_stuck, this);
}

void Window::start_pings() {
  awaitedPing_ = 0;
  if (pingTimer_ == 0) pingTimer_ = g_timeout_add_seconds(kPingSeconds, &Window::on_ping_due, this);
}

void Window::disarm_watchdogs() {
  for (guint* source : {&loadWatchdog_, &hangWatchdog_, &pingTimer_}) {
    if (*source) g_source_remove(*source);
    *source = 0;
  }
  awaitedPing_ = 0;
}

void Window::end_web_process(PageEnd why) {
  disarm_watchdogs();
  if (failed_) return;
  ending_ = why;
  webkit_web_view_terminate_web_process(view_.get());
}

void Window::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Copied: the callback may destroy the window and with it onDestroyed_.
  const OnDestroyed onDestroyed = window->onDestroyed_;
  onDestroyed(*window);
}

void Window::on_view_close(WebKitWebView*, gpointer data) {
  gtk_widget_destroy(static_cast<Window*>(data)->toplevel_.get());
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->failed_) return;
  if (const char* uri = webkit_web_view_get_uri(view); uri && *uri) window->pageUrl_ = uri;
  switch (event) {
    case WEBKIT_LOAD_STARTED:  // also a navigation of the page's own
      if (window->pingTimer_) g_source_remove(window->pingTimer_);
      window->pingTimer_ = 0;
      window->arm_load_watchdog();
      break;
    case WEBKIT_LOAD_COMMITTED:
      trace::once("entry page committed");
      window->committed_ = true;
      break;
    case WEBKIT_LOAD_FINISHED:
      if (window->loadWatchdog_) g_source_remove(window->loadWatchdog_);
      window->loadWatchdog_ = 0;
      window->loadFinishedAt_ = g_get_monotonic_time();
      window->start_pings();
      break;
    default: break;
  }
}

gboolean Window::on_load_stuck(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->loadWatchdog_ = 0;
  window->end_web_process(PageEnd::LoadStuck);
  return G_SOURCE_REMOVE;
}

// WebKit finds a web process unresponsive when it does not answer an input
// event or a load in a few seconds; one that stays so is ended.
void Window::on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const bool responsive = webkit_web_view_get_is_web_process_responsive(window->view_.get());
  if (responsive && window->hangWatchdog_) {
    g_source_remove(window->hangWatchdog_);
    window->hangWatchdog_ = 0;
  } else if (!responsive && !window->failed_ && window->hangWatchdog_ == 0) {
    window->hangWatchdog_ = g_timeout_add_seconds(kWatchdogSeconds, &Window::on_unresponsive, window);
  }
}

gboolean Window::on_unresponsive(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->hangWatchdog_ = 0;
  if (!webkit_web_view_get_is_web_process_responsive(window->view_.get()))
    window->end_web_process(PageEnd::Unresponsive);
  return G_SOURCE_REMOVE;
}

namespace {

struct SentPing {
  std::weak_ptr<Window*> window;
  guint64 number;
};

}  // namespace

// The ping is a message no one in the page handles: the web process answers
// it at once with an error, if it runs at all.
gboolean Window::on_ping_due(gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->awaitedPing_ != 0) {
    if (g_get_monotonic_time() - window->awaitedSince_ < gint64{kWatchdogSeconds} * G_USEC_PER_SEC)
      return G_SOURCE_CONTINUE;
    window->pingTimer_ = 0;
    window->end_web_process(PageEnd::Unresponsive);
    return G_SOURCE_REMOVE;
  }
  window->awaitedPing_ = ++window->pings_;
  window->awaitedSince_ = g_get_monotonic_time();
  webkit_web_view_send_message_to_page(window->view_.get(), webkit_user_message_new("okno.ping", nullptr),
                                       nullptr, &Window::on_ping_answered,
                                       new SentPing{window->self_, window->awaitedPing_});
  return G_SOURCE_CONTINUE;
}

void Window::on_ping_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SentPing> ping(static_cast<SentPing*>(data));
  g_autoptr(GError) error = nullptr;
  if (WebKitUserMessage* reply =
          webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(reply);
  if (std::shared_ptr<Window*> alive = ping->window.lock(); alive && (*alive)->awaitedPing_ == ping->number)
    (*alive)->awaitedPing_ = 0;
}

// A page that ends soon after it has loaded (a page that runs out of memory
// while it builds itself, say) would otherwise be reloaded for ever: only an
// end well after a finished load starts the count of recoveries afresh.
void Window::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->failed_) return;
  window->disarm_watchdogs();
  // The page may have changed its address itself (history.pushState).
  if (const char* uri = webkit_web_view_get_uri(view); uri && *uri) window->pageUrl_ = uri;
  PageEnd end = PageEnd::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = PageEnd::ExceededMemory;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = window->ending_;
  if (window->loadFinishedAt_ != 0 &&
      g_get_monotonic_time() - window->loadFinishedAt_ >= kSteadyLoadSeconds * G_USEC_PER_SEC)
    window->recoveries_ = 0;
  window->loadFinishedAt_ = 0;
  if (window->recoveries_ < kMaxRecoveries) {
    ++window->recoveries_;
    window->recover();
    return;
  }
  window->give_up(end);
}

// The message is a native widget: the view's web process may be unable to
// paint anything, and the view is left without one.
void Window::give_up(PageEnd why) {
  failed_ = true;
  const std::string reason = failure_reason(why);
  std::fprintf(stderr, "%s: %s: %s\n", std::string(kFailureTitle).c_str(), pageUrl_.c_str(), reason.c_str());
  GtkContainer* top = GTK_CONTAINER(toplevel_.get());
  gtk_container_remove(top, GTK_WIDGET(view_.get()));
  GtkWidget* message = failure_view(reason, pageUrl_);
  gtk_container_add(top, message);
  gtk_widget_show_all(message);
}

}  // namespace okno::gtk
