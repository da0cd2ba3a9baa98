// The GTK 3 + WebKitGTK 4.1 window backend.
//
// Everything here runs on the main thread (the one that called open/run),
// except the reply callbacks of bridge calls, which only post their answer
// back to the main context. GLib/WebKit objects that live for the whole
// process (the web context, windows, views) are deliberately never freed: the
// process ends from inside the event loop.
#include "okno/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "okno/renderer.hpp"
#include "okno/text.hpp"
#include "startup_trace.hpp"

namespace okno {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

// How long a page may take to finish loading before its web process counts
// as stuck. A WebKit fault sometimes leaves a page that was loaded while
// another was still starting with its first request never served; ending the
// web process and reloading recovers it.
constexpr guint kLoadWatchdogSeconds = 15;
// Consecutive failed recoveries before the backend gives up and shows the
// failure page. A recovery fails when its page ends again before it has
// finished loading or within kSteadyLoadSeconds after that.
constexpr int kMaxRecoveries = 3;
constexpr gint64 kSteadyLoadSeconds = 30;
static_assert(kMaxRecoveries + 1 >= 2 && kMaxRecoveries + 1 <= 4, "the failure text says \"N раза\"");

bool automation_requested() {
  const char* value = std::getenv("OKNO_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

// Answers a scheme request with a complete response.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& contentType,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::vector<std::uint8_t>& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), contentType.c_str());
  // set_http_headers replaces every header, so Content-Type goes in as well.
  SoupMessageHeaders* soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool hasContentType = false;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
    hasContentType = hasContentType || g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0;
  }
  if (!hasContentType) soup_message_headers_replace(soupHeaders, "Content-Type", contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soupHeaders);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Why the page of a window is given up, for the user (Russian, one sentence).
std::string failure_reason(WebKitWebProcessTerminationReason reason) {
  std::string what;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: what = "процесс страницы превысил предел памяти"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      what = "страница не загружалась дольше " + std::to_string(kLoadWatchdogSeconds) + " секунд";
      break;
    default: what = "процесс страницы аварийно завершился"; break;
  }
  return what + " " + std::to_string(kMaxRecoveries + 1) + " раза подряд; перезапуск страницы не помог.";
}

constexpr std::string_view kFailureTitle = "Ошибка при работе приложения Okno.";

// The plain page shown in place of a page that keeps failing.
std::string failure_page(std::string_view reason, std::string_view pageUrl) {
  std::string html =
      "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + std::string(kFailureTitle) +
      "</title><style>"
      "html,body{margin:0;height:100%;background:#fdecea;color:#333;font:16px/1.5 sans-serif}"
      "main{padding:48px 40px}h1{margin:0 0 16px;font-size:24px;color:#c62828}p{margin:0 0 12px}"
      "</style></head><body><main><h1>" +
      std::string(kFailureTitle) + "</h1><p>Причина: " + html_escape(reason) + "</p>";
  if (!pageUrl.empty()) html += "<p>Страница: " + html_escape(pageUrl) + "</p>";
  html += "<p>Закройте окно и запустите приложение снова.</p></main></body></html>";
  return html;
}

// A bridge answer on its way from any thread to the main thread.
struct PendingReply {
  WebKitURISchemeRequest* request;  // one reference, released with this
  InvokeReply reply;
};

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  std::vector<std::pair<std::string, std::string>> headers(pending->reply.headers.begin(),
                                                           pending->reply.headers.end());
  finish_request(pending->request, pending->reply.status, pending->reply.contentType, headers, pending->reply.body);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  g_object_unref(pending->request);
}

class GtkBackend final : public Backend {
 public:
  GtkBackend() = default;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  Result<void, AppError> open() override {
    // Arguments never reach GTK: the program's command line has no effect.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      std::string message = "cannot open display";
      message += display ? std::string(" \"") + display + "\"" : std::string(" (DISPLAY is not set)");
      return Failure{AppError{AppError::Kind::Display, message}};
    }
    return {};
  }

  Result<void, AppError> run(Application& app) override {
    app_ = &app;
    // Window and desktop entry are one application: WM_CLASS (both halves)
    // and the Wayland app id are the identifier, the desktop entry's name.
    g_set_prgname(app.identifier().c_str());
    gdk_set_program_class(app.identifier().c_str());
    automation_ = automation_requested();
    trace::once("backend running");
    choose_renderer_once();
    if (auto made = make_context(); !made.ok()) return made;
    for (const WindowDefinition* definition : app.startup_windows()) {
      if (auto made = make_window(*definition); !made.ok()) return made;
    }
    if (windows_.empty()) exit_application();
    gtk_main();
    return {};
  }

 private:
  struct Window {
    GtkBackend* backend = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    guint watchdog = 0;
    int recoveries = 0;        // consecutive failed recoveries
    gint64 loadFinishedAt = 0;  // monotonic time of the last finished load, 0 for none since the last end
    bool failed = false;       // the failure page is shown; no more recoveries
  };

  // GPU compositing through a software rasterizer is slower than CPU
  // painting; see okno/renderer.hpp. Said on stderr only when OKNO_DEBUG asks,
  // or when OKNO_RENDERER holds a value it does not know.
  void choose_renderer_once() {
    const RendererChoice choice = choose_renderer(renderer_inputs_from_system());
    renderer_ = choice.renderer;
    if (!choice.warning.empty()) g_printerr("okno: %s\n", choice.warning.c_str());
    if (debug_requested()) g_printerr("okno: renderer %s (%s)\n", renderer_name(renderer_), choice.reason.c_str());
  }

  Result<void, AppError> make_context() {
    auto prepared = app_->prepare_data_directory();
    if (!prepared.ok()) return Failure{prepared.error()};
    const std::filesystem::path& dataDir = *prepared;
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", dataDir.c_str(), nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(manager.get());
    if (!context_) return Failure{AppError{AppError::Kind::WebView, "cannot create the web context"}};

    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), &GtkBackend::on_page_request,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kBridgeScheme).c_str(),
                                           &GtkBackend::on_bridge_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (std::string_view scheme : {kPageScheme, kBridgeScheme}) {
      // Secure and CORS-enabled; never "local" (that breaks pushState, Blob
      // reads and calls between the two schemes).
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
    }

    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
    }
    return {};
  }

  Result<void, AppError> make_window(const WindowDefinition& def) {
    auto window = std::make_unique<Window>();
    window->backend = this;
    window->label = def.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    static const gchar* const kAllowList[] = {"okno://*/*", nullptr};
    for (std::string_view script : app_->page_scripts()) {
      const std::string source(script);
      WebKitUserScript* user = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowList, nullptr);
      webkit_user_content_manager_add_script(content, user);
      webkit_user_script_unref(user);
    }
    trace::add_page_probes(content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings, !def.javascriptDisabled);
    // The alarm starts from a countdown tick, not from a click.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    if (renderer_ == Renderer::Cpu)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (def.userAgent) webkit_settings_set_user_agent(settings, def.userAgent->c_str());
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    GtkWidget* viewWidget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings", settings,
        "website-policies", policies, "is-ephemeral", def.incognito ? TRUE : FALSE, "is-controlled-by-automation",
        automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    if (!viewWidget)
      return Failure{AppError{AppError::Kind::WebView, "cannot create the web view of window " + def.label}};
    window->view = WEBKIT_WEB_VIEW(viewWidget);
    if (def.backgroundColor) {
      const auto& c = *def.backgroundColor;
      GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
      webkit_web_view_set_background_color(window->view, &rgba);
    }

    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!top) return Failure{AppError{AppError::Kind::Window, "cannot create window " + def.label}};
    window->window = top;
    GtkWindow* w = GTK_WINDOW(top);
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
    set_icon(w);

    gtk_container_add(GTK_CONTAINER(top), viewWidget);
    Window* raw = window.get();
    g_signal_connect(top, "destroy", G_CALLBACK(&GtkBackend::on_window_destroyed), raw);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), raw);
    if (trace::enabled()) {
      g_signal_connect(top, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         trace::once("window shown");
                         return FALSE;
                       }), nullptr);
    }
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), raw);
    if (automation_) g_signal_connect(window->view, "close", G_CALLBACK(&GtkBackend::on_view_close), raw);
    windows_.push_back(std::move(window));

    if (def.maximized) gtk_window_maximize(w);
    if (def.fullscreen) gtk_window_fullscreen(w);
    // The load starts first: the web and network processes spawn and the
    // entry page is requested while the window is still being mapped.
    webkit_web_view_load_uri(raw->view, app_->start_url(def).c_str());
    gtk_widget_show(viewWidget);
    if (def.visible) gtk_widget_show(top);
    return {};
  }

  void set_icon(GtkWindow* w) {
    const Image& icon = app_->context().defaultWindowIcon;
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() < static_cast<std::size_t>(icon.width) * icon.height * 4)
      return;
    // No copy: the pixels are constant data of the program.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }

  Window* window_of(WebKitWebView* view) const {
    for (const auto& w : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }

  // The last window has closed: exit steps, then the process ends with 0.
  // The exit steps may take a few seconds (statements still running get a
  // grace period), so the closed window leaves the screen first.
  [[noreturn]] void exit_application() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    app_->exit();
    std::exit(0);
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkBackend* self = window->backend;
    if (window->watchdog) g_source_remove(window->watchdog);
    g_signal_handlers_disconnect_by_data(window->view, window);
    std::erase_if(self->windows_, [window](const auto& w) { return w.get() == window; });
    // From the next loop turn, once the window is gone from the screen.
    if (self->windows_.empty())
      g_idle_add_full(G_PRIORITY_HIGH, [](gpointer backend) -> gboolean {
        static_cast<GtkBackend*>(backend)->exit_application();
      }, self, nullptr);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<Window*>(data)->window);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) trace::once("entry page committed");
    if (event == WEBKIT_LOAD_STARTED && window->watchdog == 0) {
      window->watchdog = g_timeout_add_seconds(kLoadWatchdogSeconds, &GtkBackend::on_load_stuck, window);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (window->watchdog) g_source_remove(window->watchdog);
      window->watchdog = 0;
      window->loadFinishedAt = g_get_monotonic_time();
    }
  }

  static gboolean on_load_stuck(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->watchdog = 0;
    if (!window->failed) webkit_web_view_terminate_web_process(window->view);
    return G_SOURCE_REMOVE;
  }

  // A page that ends soon after it has loaded (a page that runs out of memory
  // while it builds itself, say) would otherwise be reloaded for ever: only an
  // end well after a finished load starts the count of recoveries afresh.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->failed) return;
    if (window->loadFinishedAt != 0 &&
        g_get_monotonic_time() - window->loadFinishedAt >= kSteadyLoadSeconds * G_USEC_PER_SEC)
      window->recoveries = 0;
    window->loadFinishedAt = 0;
    if (window->recoveries < kMaxRecoveries) {
      ++window->recoveries;
      webkit_web_view_reload(view);
      return;
    }
    window->failed = true;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string pageUrl = uri ? uri : "";
    const std::string why = failure_reason(reason);
    std::fprintf(stderr, "%s: %s: %s\n", std::string(kFailureTitle).c_str(), pageUrl.c_str(), why.c_str());
    webkit_web_view_load_html(view, failure_page(why, pageUrl).c_str(), nullptr);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    AssetResponse response = self->app_->serve_page(webkit_uri_scheme_request_get_uri(request));
    finish_request(request, response.status, response.contentType, response.headers, response.body);
    trace::once("entry page served");
  }

  // The request's body is never asked for: WebKit crashes the process when a
  // page made it from a Blob (also without the invoke key), and nothing in the
  // request tells such a body apart. The bridge sends its payload in a header.
  static void on_bridge_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    trace::once("first command");
    InvokeRequest call;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            auto& map = *static_cast<std::map<std::string, std::string>*>(out);
            const std::string key = ascii_lower(name);
            auto [it, inserted] = map.emplace(key, value);
            if (!inserted) it->second += std::string(", ") + value;
          },
          &call.headers);
    }
    if (auto it = call.headers.find("origin"); it != call.headers.end()) call.originHeader = it->second;
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kBridgePrefix)) {
      const InvokeReply reply = make_invoke_reply(CommandAnswer::refuse("unknown bridge address " + std::string(uri)),
                                                  answer_origin(call.originHeader, kPageOrigin));
      finish_request(request, reply.status, reply.contentType, {reply.headers.begin(), reply.headers.end()}, reply.body);
      return;
    }
    call.path = std::string(uri.substr(kBridgePrefix.size()));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method ? method : "GET";
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) {
      if (const char* page = webkit_web_view_get_uri(view)) call.pageUrl = page;
      if (Window* window = self->window_of(view)) call.windowLabel = call.webviewLabel = window->label;
    }
    g_object_ref(request);
    self->app_->invoke(std::move(call), [request](InvokeReply reply) {
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply,
                                 std::make_unique<PendingReply>(PendingReply{request, std::move(reply)}).release(),
                                 &free_reply);
    });
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const ApplicationContext& context = self->app_->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.config.applicationName.c_str());
    const Version& v = context.productInfo.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), self);
  }

  // The session drives the existing main view; the shell opens no others.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    return self->windows_.empty() ? nullptr : self->windows_.front()->view;
  }

  Application* app_ = nullptr;
  bool automation_ = false;
  Renderer renderer_ = Renderer::Default;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

Result<void, AppError> run_application(Builder builder, ApplicationContext context) {
  // Not freed when the loop ends the process; freed when an error returns.
  std::unique_ptr<Backend> backend = make_gtk_backend();
  return run_application(std::move(builder), std::move(context), *backend);
}

}  // namespace okno
