/*
 * Assembles the application context from constants: an ApplicationConfig holding the single window
 * "main" plus security, build and bundle settings, product info, the embedded window icon, the
 * four API scripts and the access checker from the access rules. generate_app_context calls the
 * builders in turn and fills each context field. Every parse step, including the URL, the version
 * and the access checker, goes through okno::expect_parsed, so a bad constant stops start-up
 * instead of leaving a partly built context.
 */
#include "tikora/app_config.hpp"

#include "okno/parse.hpp"
#include "tikora/access.hpp"
#include "tikora_api_scripts.hpp"
#include "tikora_version.h"
#include "tikora_window_icon.hpp"

namespace tikora {
namespace {

constexpr std::string_view kName = "Tikora";
// The macro must hold a string that okno::parse_version accepts, because product_info parses it.
constexpr std::string_view kVersion = TIKORA_VERSION;
// Parsed in application_config; a malformed value fails there.
constexpr std::string_view kDevelopmentUrl = "http://localhost:1420";
constexpr std::string_view kAuthors = "Tikora developers";
constexpr std::string_view kDescription =
    "Тикора (Tikora) - приложение для фокусировки внимания на основе таймера Pomodoro.";
constexpr std::string_view kPackageName = "tikora";

okno::WindowDefinition main_window() {
  okno::WindowDefinition w;
  w.label = "main";
  w.create = true;
  // The window opens the application page index.html rather than an external URL.
  w.url = okno::WindowUrl{okno::WindowUrl::Kind::App, "index.html"};
  w.title = "Тикора";
  w.width = 800;
  w.height = 600;
  w.devtools = true;
  // Chained assignment: all four flags become true.
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.focusable = true;
  w.visible = w.decorations = w.shadow = true;
  w.dragDropEnabled = true;
  w.allowLinkPreview = w.generalAutofillEnabled = true;
  w.center = w.fullscreen = w.maximized = w.transparent = false;
  w.alwaysOnTop = w.alwaysOnBottom = w.visibleOnAllWorkspaces = w.skipTaskbar = w.contentProtected = false;
  w.hiddenTitle = w.acceptFirstMouse = w.disableInputAccessoryView = false;
  w.incognito = w.zoomHotkeysEnabled = w.browserExtensionsEnabled = w.javascriptDisabled = false;
  w.useHttpsScheme = false;
  w.titleBarStyle = okno::TitleBarStyle::Visible;
  w.scrollBarStyle = okno::ScrollBarStyle::Default;
  // Everything else (theme, position, size limits, user agent, data folder,
  // parent, ...) stays unset.
  return w;
}

okno::ApplicationConfig application_config() {
  okno::ApplicationConfig c;
  c.applicationName = std::string(kName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windowDefinitions = {main_window()};

  // Names the capability that default_capability builds under the identifier "default".
  c.security.grantedCapabilities = {"default"};
  // Both content security policies and the extra response headers are explicitly cleared.
  c.security.contentSecurityPolicy.reset();
  c.security.developmentContentSecurityPolicy.reset();
  c.security.extraResponseHeaders.reset();
  c.security.freezePrototype = false;
  c.security.assetProtocol = okno::AssetProtocolConfig{false, {}};
  c.security.isolationPage = false;

  c.trayIcon.reset();
  c.macosPrivateApi = false;
  c.iosSimulatorOnly = false;
  c.globalApiScripts = true;

  c.build.developmentUrl = okno::expect_parsed(okno::parse_url(kDevelopmentUrl));
  // A relative directory path, kept as written.
  c.build.clientDirectory = "../../client/dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.iosMinimumSystemVersion = "14.0";
  c.bundle.macosMinimumSystemVersion = "10.13";
  c.bundle.webviewFixedRuntimePath.reset();

  c.pluginSettings = okno::Json::object();
  return c;
}

okno::ProductInfo product_info() {
  // The version goes through the same parser as the development URL, so a bad TIKORA_VERSION fails
  // here.
  return okno::ProductInfo{std::string(kName), okno::expect_parsed(okno::parse_version(kVersion)), kAuthors,
                           kDescription, kPackageName};
}

}  // namespace

okno::ApplicationContext generate_app_context(okno::EmbeddedFileTable files) {
  okno::ApplicationContext context;
  context.config = application_config();
  context.productInfo = product_info();
  context.applicationIcon.reset();
  // The icon bytes and dimensions come from tikora_window_icon.hpp; the span covers
  // window_icon_size bytes from window_icon.
  context.defaultWindowIcon = okno::Image{std::span<const std::uint8_t>(window_icon, window_icon_size),
                                          window_icon_width, window_icon_height};
  // A manifest or capability constant that does not parse (a window
  // pattern, say) fails here, at start-up.
  context.accessChecker = okno::expect_parsed(make_access_checker());
  context.embeddedFiles = files;
  // The script order is fixed: the shell script first, then fs, log and sql.
  context.apiScripts = {shell_api_script, fs_api_script, log_api_script, sql_api_script};
  return context;
}

}  // namespace tikora
