// The GTK 3 + WebKitGTK 4.1 window backend: the event loop, the web context
// with the shell's schemes, the windows, automation and the exit.
//
// Everything here runs on the main thread (the one that called open/run),
// except the reply callbacks of bridge calls, which only post their answer
// back to the main context. The process ends from inside the event loop, so
// the backend and what it owns are freed only when run() returns an error.
#include "okno/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glib_ref.hpp"
#include "okno/renderer.hpp"
#include "schemes.hpp"
#include "startup_trace.hpp"
#include "window.hpp"

namespace okno {
namespace {

using gtk::GRef;

bool automation_requested() {
  const char* value = std::getenv("OKNO_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

class GtkBackend final : public Backend, private gtk::SchemeBackend {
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

  void post_to_main(std::function<void()> task) override {
    // An idle source of the default context runs on the loop's thread, from
    // its next turn.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        std::make_unique<std::function<void()>>(std::move(task)).release(),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT)),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        std::make_unique<std::function<void()>>(std::move(task)).release(),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  // SchemeBackend
  Application& application() override { return *app_; }
  const std::string* window_label(WebKitWebView* view) const override {
    for (const auto& window : windows_)
      if (window->view() == view) return &window->label();
    return nullptr;
  }

  // GPU compositing through a software rasterizer is slower than CPU
  // painting; see okno/renderer.hpp. Said on stderr only when OKNO_DEBUG asks,
  // or when OKNO_RENDERER holds a value it does not know.
  void choose_renderer_once() {
    const RendererChoice choice = choose_renderer(renderer_inputs_from_system());
    renderer_ = choice.renderer;
    if (!choice.warning.empty()) g_printerr("okno: %s\n", choice.warning.c_str());
    if (debug_requested())
      g_printerr("okno: renderer %s (%s)\n", renderer_name(renderer_), choice.reason.c_str());
  }

  Result<void, AppError> make_context() {
    auto prepared = app_->prepare_data_directory();
    if (!prepared.ok()) return Failure{prepared.error()};
    const std::filesystem::path& dataDir = *prepared;
    g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", dataDir.c_str(), nullptr);
    context_.reset(webkit_web_context_new_with_website_data_manager(manager));
    if (!context_) return Failure{AppError{AppError::Kind::WebView, "cannot create the web context"}};
    gtk::register_schemes(context_.get(), *this);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started),
                       this);
    }
    return {};
  }

  Result<void, AppError> make_window(const WindowDefinition& def) {
    const gtk::ViewOptions options{context_.get(), app_->page_scripts(), renderer_, automation_};
    GRef<WebKitWebView> view = gtk::make_view(def, options);
    if (!view)
      return Failure{AppError{AppError::Kind::WebView, "cannot create the web view of window " + def.label}};
    gtk::Toplevel toplevel = gtk::make_toplevel(def, app_->context().defaultWindowIcon);
    if (!toplevel) return Failure{AppError{AppError::Kind::Window, "cannot create window " + def.label}};
    windows_.push_back(
        std::make_unique<gtk::Window>(def.label, std::move(toplevel), std::move(view), automation_,
                                      [this](gtk::Window& closed) { on_window_destroyed(closed); }));
    // Calls of the page before a new one are the application's to forget.
    g_signal_connect(windows_.back()->view(), "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
    windows_.back()->open(def, app_->start_url(def));
    return {};
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (const std::string* label = self->window_label(view)) self->app_->page_committed(*label);
  }

  // The last window has closed: exit steps, then the process ends with 0.
  // The exit steps may take a few seconds (statements still running get a
  // grace period), so the closed window leaves the screen first.
  [[noreturn]] void exit_application() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    app_->exit();
    std::exit(0);
  }

  void on_window_destroyed(gtk::Window& closed) {
    std::erase_if(windows_, [&closed](const auto& w) { return w.get() == &closed; });
    // From the next loop turn, once the window is gone from the screen.
    if (windows_.empty())
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer backend) -> gboolean { static_cast<GtkBackend*>(backend)->exit_application(); }, this,
          nullptr);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const ApplicationContext& context = self->app_->context();
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.config.applicationName.c_str());
    const Version& v = context.productInfo.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), self);
  }

  // The session drives the existing main view; the shell opens no others.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    return self->windows_.empty() ? nullptr : self->windows_.front()->view();
  }

  Application* app_ = nullptr;
  bool automation_ = false;
  Renderer renderer_ = Renderer::Default;
  // Declared before the windows, so that their views go first.
  GRef<WebKitWebContext> context_;
  std::vector<std::unique_ptr<gtk::Window>> windows_;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

Result<void, AppError> run_application(Builder builder, ApplicationContext context) {
  // Not freed when the loop ends the process; freed when an error returns.
  std::unique_ptr<Backend> backend = make_gtk_backend();
  return run_application(std::move(builder), std::move(context), *backend);
}

}  // namespace okno
