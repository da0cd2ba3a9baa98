/*
 * The Application holds the moved-in context and the builder's invoke key, bridge script and
 * plugins, and routes the backend's traffic: page loads go to the embedded files, bridge calls go
 * to a Dispatcher, and page commits drop that window's unfinished uploads. run_application builds
 * it, opens the backend, rebuilds the dispatcher with the backend's threads, sets the plugins up
 * and then hands control to the backend's loop. setup and exit each act at most once, guarded by
 * setUp_ and exited_. exit reaches the plugins only if setup was entered, then bounds how long
 * busy workers are awaited.
 */
#include <chrono>
#include <csignal>
#include <system_error>

#include "okno/app.hpp"
#include "okno/basedir.hpp"
#include "okno/plugins.hpp"

namespace okno {

namespace {
// Two seconds: how long exit waits for busy workers before leaving them to the end of the process.
constexpr std::chrono::milliseconds kExitWorkerBound{2000};
}  // namespace

Application::Application(Builder builder, ApplicationContext context)
    : context_(std::move(context)),
      invokeKey_(std::move(builder.invokeKey_)),
      bridgeScript_(std::move(builder.bridgeScript_)),
      plugins_(std::move(builder.plugins_)) {
  // Appended after the builder's plugins; dispatch keeps the last plugin of a given name, so this
  // one wins over a builder plugin that shares its name.
  plugins_.push_back(plugins::make_path_plugin());
  host_.runtime = &runtime_;
  host_.scopes = context_.accessChecker.get();
  host_.identifier = context_.config.identifier;
  // This first dispatcher has no threads, so it would decode every payload inside dispatch();
  // run_application replaces it once the backend is open.
  make_dispatcher(nullptr);
}

void Application::make_dispatcher(Backend* backend) {
  DispatchThreads threads;
  if (backend != nullptr) {
    threads.runtime = &runtime_;
    // Both continuations keep the backend by raw pointer, so the backend must outlive this
    // dispatcher.
    threads.toMain = [backend](std::function<void()> task) { backend->post_to_main(std::move(task)); };
    threads.toMainAfter = [backend](std::chrono::milliseconds delay, std::function<void()> task) {
      backend->post_to_main_after(delay, std::move(task));
    };
  }
  // Assigning replaces and destroys any dispatcher built before, together with its payload intake.
  dispatcher_ = std::make_unique<Dispatcher>(*context_.accessChecker, plugins_, invokeKey_,
                                             std::string(kPageOrigin), PayloadLimits{}, std::move(threads));
}

// Runs exit so plugins get on_exit and workers are bounded even when nobody called exit.
Application::~Application() { exit(); }

Result<void, AppError> Application::setup() {
  if (setUp_) return {};
  // Set before the loop: a second call returns success without retrying a failed setup, and exit
  // will call on_exit on every plugin, including those never reached.
  setUp_ = true;
  for (auto& plugin : plugins_) {
    // The first failing plugin stops the loop; its error reads "plugin <name>: <text>".
    if (auto done = plugin->setup(host_); !done.ok())
      return Failure{
          AppError{AppError::Kind::Setup, "plugin " + std::string(plugin->name()) + ": " + done.error()}};
  }
  return {};
}

// The pointers point into context_.config and stay valid while this Application lives.
std::vector<const WindowDefinition*> Application::startup_windows() const {
  std::vector<const WindowDefinition*> out;
  for (const auto& w : context_.config.windowDefinitions)
    if (w.create) out.push_back(&w);
  return out;
}

// Application pages become kPageOrigin plus "/" plus the path with all leading slashes cut, so
// "//sub/a.html" gives kPageOrigin + "/sub/a.html". Only a top-level "index.html" collapses to
// kPageOrigin + "/"; "sub/index.html" is kept.
std::string Application::start_url(const WindowDefinition& window) const {
  if (window.url.kind == WindowUrl::Kind::External) return window.url.value;
  std::string_view path = window.url.value;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path == "index.html") path = {};
  return std::string(kPageOrigin) + "/" + std::string(path);
}

std::vector<std::string_view> Application::page_scripts() const {
  // The bridge script always comes first, ahead of any api scripts.
  std::vector<std::string_view> out{bridgeScript_};
  if (context_.config.globalApiScripts)
    out.insert(out.end(), context_.apiScripts.begin(), context_.apiScripts.end());
  return out;
}

Result<std::filesystem::path, AppError> Application::prepare_data_directory() const {
  const auto dir = resolve_base_dir(BaseDir::LocalData, identifier());
  if (!dir) return Failure{AppError{AppError::Kind::DataDirectory, "no local data directory on this system"}};
  // The result is <local data base>/<identifier>; create_directories also succeeds when the
  // directory already exists.
  std::filesystem::path out = *dir / identifier();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  // is_directory catches a plain file already lying at that path, which create_directories may not
  // report as an error.
  if (ec || !std::filesystem::is_directory(out))
    return Failure{AppError{AppError::Kind::DataDirectory, "cannot create " + out.string() + ": " +
                                                               (ec ? ec.message() : "not a directory")}};
  return out;
}

AssetResponse Application::serve_page(std::string_view url) const {
  return serve_asset(context_.embeddedFiles, url, kPageOrigin);
}

void Application::invoke(InvokeRequest request, std::function<void(InvokeReply)> reply) {
  dispatcher_->dispatch(std::move(request), std::move(reply));
}

void Application::page_committed(std::string_view windowLabel) { dispatcher_->drop_uploads_of(windowLabel); }

void Application::exit() {
  if (exited_) return;
  exited_ = true;
  if (setUp_) {
    for (auto& plugin : plugins_) plugin->on_exit();
  }
  // Whatever the page left running (a read that never ends, say), the
  // process exits: workers still busy after the bound are left to it.
  runtime_.shutdown_within(kExitWorkerBound);
}

// On any early return the Application is destroyed, and its destructor still runs exit.
Result<void, AppError> run_application(Builder builder, ApplicationContext context, Backend& backend) {
  // A write past the file-size limit then fails with its error (a command's
  // refusal) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  auto app = std::make_unique<Application>(std::move(builder), std::move(context));
  if (auto opened = backend.open(); !opened.ok()) return opened;
  // The dispatcher is rebuilt only after a successful open and before setup, so the backend's loop
  // only ever uses the threaded one.
  app->make_dispatcher(&backend);
  if (auto setUp = app->setup(); !setUp.ok()) return setUp;
  return backend.run(*app);
}

}  // namespace okno
