#pragma once
// The application as the shell runs it, independent of any window toolkit.
//
// Builder collects what the program registers (plugins, in order) and holds
// the shell's defaults (a fresh invoke key and the page's script bridge built
// with it). run_application turns builder and context into an Application and
// hands it to a window Backend, which owns windows, web views and the event
// loop. Only the backend touches a toolkit; everything here is toolkit-free.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/context.hpp"
#include "okno/dispatch.hpp"
#include "okno/embedded.hpp"
#include "okno/ipc.hpp"
#include "okno/result.hpp"
#include "okno/task_runtime.hpp"

namespace okno {

// The shell platform's name, as texts for the user show it.
inline constexpr std::string_view kPlatformName = "Okno";
// The page origin (application pages) and the bridge's scheme.
inline constexpr std::string_view kPageScheme = "okno";
inline constexpr std::string_view kPageOrigin = "okno://localhost";
inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::string_view kBridgePrefix = "ipc://localhost/";

// Why the application could not be built or run.
struct AppError {
  enum class Kind { Setup, Display, DataDirectory, Window, WebView } kind;
  std::string message;
  // Debug description, e.g. `Display("cannot open display \":5\"")`.
  std::string describe() const;
};

class Builder {
 public:
  // The shell's defaults: a fresh invoke key (16 random bytes as Z85) and the
  // bridge script built with it. Throws std::runtime_error when the system
  // has no random source.
  Builder();
  Builder(Builder&&) = default;
  Builder& operator=(Builder&&) = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Appends a plugin; plugins set up and exit in registration order.
  Builder& plugin(std::unique_ptr<Plugin> plugin);

  const std::string& invoke_key() const { return invokeKey_; }
  // The page's script bridge (global `shellBridge`) carrying the invoke key.
  const std::string& bridge_script() const { return bridgeScript_; }
  const PluginList& plugins() const { return plugins_; }

 private:
  friend class Application;
  std::string invokeKey_;
  std::string bridgeScript_;
  PluginList plugins_;
};

// The bridge script text for a key (the key is placed into the text).
std::string make_bridge_script(std::string_view invokeKey);

class Backend;

// The running application. The backend calls it on the main thread only,
// except where a method says otherwise. Not copyable; lives until the process
// ends once the event loop runs.
class Application {
 public:
  // Takes the builder's plugins and adds the shell's built-in ones (path).
  Application(Builder builder, ApplicationContext context);
  ~Application();  // runs the exit steps if they have not run
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const ApplicationContext& context() const { return context_; }
  const std::string& identifier() const { return context_.config.identifier; }
  const PluginList& plugins() const { return plugins_; }
  const std::string& invoke_key() const { return invokeKey_; }

  // Runs each plugin's setup once, in order, up to the first that fails.
  Result<void, AppError> setup();

  // The windows to create at start-up (definitions with create = true).
  std::vector<const WindowDefinition*> startup_windows() const;
  // The first URL of a window: an application page is resolved against the
  // page origin ("index.html" and "" open the origin's root "/").
  std::string start_url(const WindowDefinition& window) const;
  // Scripts for the top frame of every page at the page origin, to run at
  // document start in this order: the bridge, then the API scripts (when the
  // configuration asks for them).
  std::vector<std::string_view> page_scripts() const;
  // The web view's data folder (the local-data folder joined with the
  // identifier), created with its parents.
  Result<std::filesystem::path, AppError> prepare_data_directory() const;

  // Answers a request to the page origin. Any thread.
  AssetResponse serve_page(std::string_view url) const;
  // Decides and runs one bridge call; reply runs exactly once, possibly on a
  // worker thread (the backend marshals it to the main thread). A large
  // payload is decoded on the task runtime and the call goes on through the
  // backend's post_to_main (see Dispatcher; before run_application gives the
  // application its backend, every payload is decoded inside the call).
  void invoke(InvokeRequest request, std::function<void(InvokeReply)> reply);
  // The window's web view has committed a new page (a load, a reload, a
  // recovery): what the page before left of its calls unfinished (uploads in
  // parts) is dropped.
  void page_committed(std::string_view windowLabel);

  // The exit steps, once: every plugin's on_exit in order (the SQL plugin
  // closes its pools, giving running statements a grace period before it
  // interrupts them), then the task runtime finishes its tasks, waiting a
  // bounded time. Returns in bounded time whatever the page left running.
  void exit();

 private:
  friend Result<void, AppError> run_application(Builder builder, ApplicationContext context,
                                                Backend& backend);
  // The dispatcher, sending large payloads' work through backend (none: all
  // of it inside the call).
  void make_dispatcher(Backend* backend);

  ApplicationContext context_;
  std::string invokeKey_;
  std::string bridgeScript_;
  PluginList plugins_;
  TaskRuntime runtime_;
  PluginHost host_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool setUp_ = false;
  bool exited_ = false;
};

// A window toolkit. open() and run() are called once each, on the thread that
// will own the windows.
class Backend {
 public:
  virtual ~Backend() = default;
  // Connects to the display. No window exists yet.
  virtual Result<void, AppError> open() = 0;
  // Creates the start-up windows and runs the event loop on the calling
  // thread. When the last window has closed it runs app.exit() and ends the
  // process with exit code 0 from inside the loop. Fails when a window or web
  // view cannot be made; returns success only if the loop ends without ending
  // the process.
  virtual Result<void, AppError> run(Application& app) = 0;
  // Runs task on the thread of the event loop, from a later turn of the loop
  // (never inside this call). Safe from any thread once open() succeeded;
  // tasks still queued when the process ends never run.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs task on that thread once delay has passed. The main thread only.
  virtual void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Builds the application and runs it on backend: open the display, set the
// plugins up, then run. The process ignores SIGXFSZ from then on: a write
// past the file-size limit fails with "File too large" instead of ending it. The application is kept alive
// for the rest of the process while the loop runs.
Result<void, AppError> run_application(Builder builder, ApplicationContext context, Backend& backend);

// The same with the window backend linked into the program (okno_gtk).
Result<void, AppError> run_application(Builder builder, ApplicationContext context);

}  // namespace okno
