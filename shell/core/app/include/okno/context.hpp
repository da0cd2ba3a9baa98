#pragma once
// The application context: the one value that describes the whole application
// to the shell. Built once at start-up (on the context thread), then moved into
// the shell, which keeps it unchanged and reads it from any thread.
//
// Large constants (script texts, icon pixels, the product description) are
// referred to where they lie in the program's constant data, never copied.
// The context is movable, not copyable (it owns the access checker).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "okno/acl.hpp"
#include "okno/embedded.hpp"
#include "okno/json.hpp"

namespace okno {

// A semantic version: MAJOR.MINOR.PATCH, optional "-pre-release" and
// "+build metadata" (kept as their texts).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string preRelease;
  std::string buildMetadata;
  bool operator==(const Version&) const = default;
};

// An absolute URL split into its parts; text is the URL as written.
struct Url {
  std::string text;
  std::string scheme;  // lower case
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" at least
  bool operator==(const Url&) const = default;
};

// The first page of a window: an application page (a path at the shell's
// page origin) or an external URL.
struct WindowUrl {
  enum class Kind { App, External } kind = Kind::App;
  std::string value = "index.html";
  bool operator==(const WindowUrl&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class Theme { Light, Dark };

// One window the shell may create. The member initialisers are the values a
// definition gets for every key it omits; "unset" keys are empty optionals.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::string title = "Okno";  // the shell's own default title
  double width = 800;          // logical pixels
  double height = 600;
  std::optional<bool> devtools;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool dragDropEnabled = true;
  bool allowLinkPreview = true;
  bool generalAutofillEnabled = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool visibleOnAllWorkspaces = false;
  bool skipTaskbar = false;
  bool contentProtected = false;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  bool disableInputAccessoryView = false;
  bool incognito = false;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool javascriptDisabled = false;
  bool useHttpsScheme = false;
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;
  std::optional<Theme> theme;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<bool> preventOverflow;
  std::optional<std::string> userAgent;
  std::optional<std::string> proxyUrl;
  std::optional<std::string> additionalBrowserArgs;
  std::optional<std::array<std::uint8_t, 4>> backgroundColor;  // RGBA
  std::optional<bool> backgroundThrottling;
  std::optional<Json> windowEffects;
  std::optional<std::string> dataDirectory;
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;
  std::optional<std::string> parent;
  std::optional<std::string> windowClassname;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::pair<double, double>> trafficLightPosition;
  std::optional<std::string> activityName;
  std::optional<std::string> createdByActivityName;
  std::optional<std::string> requestedBySceneIdentifier;
  bool operator==(const WindowDefinition&) const = default;
};

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> scope;  // path patterns served from disk
  bool operator==(const AssetProtocolConfig&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> contentSecurityPolicy;
  std::optional<std::string> developmentContentSecurityPolicy;
  std::optional<Json> extraResponseHeaders;
  bool freezePrototype = false;
  AssetProtocolConfig assetProtocol;
  bool isolationPage = false;
  std::vector<std::string> grantedCapabilities;  // capability set names
  bool operator==(const SecurityConfig&) const = default;
};

struct BuildConfig {
  std::optional<Url> developmentUrl;  // used only by development builds
  std::string clientDirectory;        // embedded at build time, not read at run time
  std::optional<std::string> beforeDevCommand;
  std::optional<std::string> beforeBuildCommand;
  std::optional<std::string> beforeBundleCommand;
  std::vector<std::string> features;
  std::vector<std::string> additionalWatchFolders;
  bool operator==(const BuildConfig&) const = default;
};

// Read only by the packaging tool, except webviewFixedRuntimePath (none: the
// web view installed on the machine is used).
struct BundleConfig {
  bool active = false;
  std::vector<std::string> icons;
  std::string iosMinimumSystemVersion = "14.0";
  std::string macosMinimumSystemVersion = "10.13";
  std::optional<std::string> webviewFixedRuntimePath;
  bool operator==(const BundleConfig&) const = default;
};

struct ApplicationConfig {
  std::string applicationName;
  std::string version;
  std::string identifier;  // reverse-domain; names the per-user directories
  std::vector<WindowDefinition> windowDefinitions;
  SecurityConfig security;
  std::optional<Json> trayIcon;  // absent: no tray icon
  bool macosPrivateApi = false;  // switches of other platforms
  bool iosSimulatorOnly = false;
  bool globalApiScripts = false;  // inject apiScripts into every page
  BuildConfig build;
  BundleConfig bundle;
  Json pluginSettings = Json::object();  // plugin name -> settings
  bool operator==(const ApplicationConfig&) const = default;
};

struct ProductInfo {
  std::string name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view packageName;
  bool operator==(const ProductInfo&) const = default;
};

// Raw pixels: 4 bytes a pixel (R, G, B, A, not premultiplied), rows top to
// bottom; refers to constant data.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationContext {
  ApplicationConfig config;
  ProductInfo productInfo;
  std::optional<Image> applicationIcon;
  Image defaultWindowIcon;
  std::unique_ptr<AccessChecker> accessChecker;
  EmbeddedFileTable embeddedFiles;
  // Added to every page in this order when config.globalApiScripts is true.
  std::vector<std::string_view> apiScripts;
};

}  // namespace okno
