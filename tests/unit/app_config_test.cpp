// Tikora's application definition: every constant of the context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "okno/context.hpp"
#include "tikora/app_config.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Reads the whole file as raw bytes through stream-buffer iterators; if the file cannot be opened
// the range is empty, so the caller gets an empty vector and its size assertion fails.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppConfig, IdentityAndSettings) {
  // An empty embedded-file table is passed here; these checks only read the generated config.
  const auto context = tikora::generate_app_context({});
  const okno::ApplicationConfig& c = context.config;
  EXPECT_EQ(c.applicationName, "Tikora");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.identifier, "org.tikora.app");
  EXPECT_THAT(c.security.grantedCapabilities, ElementsAre("default"));
  EXPECT_FALSE(c.security.contentSecurityPolicy);
  EXPECT_FALSE(c.security.developmentContentSecurityPolicy);
  EXPECT_FALSE(c.security.extraResponseHeaders);
  EXPECT_FALSE(c.security.freezePrototype);
  EXPECT_FALSE(c.security.assetProtocol.enabled);
  EXPECT_TRUE(c.security.assetProtocol.scope.empty());
  EXPECT_FALSE(c.security.isolationPage);
  EXPECT_FALSE(c.trayIcon);
  EXPECT_FALSE(c.macosPrivateApi);
  EXPECT_FALSE(c.iosSimulatorOnly);
  EXPECT_TRUE(c.globalApiScripts);
  ASSERT_TRUE(c.build.developmentUrl);
  EXPECT_EQ(c.build.developmentUrl->scheme, "http");
  // Only the presence of a port is checked, not its number.
  EXPECT_TRUE(c.build.developmentUrl->port);
  EXPECT_EQ(c.build.clientDirectory, "../../client/dist");
  EXPECT_FALSE(c.build.beforeDevCommand || c.build.beforeBuildCommand || c.build.beforeBundleCommand);
  EXPECT_TRUE(c.build.features.empty());
  EXPECT_THAT(c.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"));
  EXPECT_EQ(c.bundle.iosMinimumSystemVersion, "14.0");
  EXPECT_EQ(c.bundle.macosMinimumSystemVersion, "10.13");
  EXPECT_FALSE(c.bundle.webviewFixedRuntimePath);
  // Plugin settings must be exactly an empty JSON object, not null.
  EXPECT_EQ(c.pluginSettings, okno::Json::object());
}

TEST(AppConfig, MainWindow) {
  const auto context = tikora::generate_app_context({});
  // Exactly one window definition is expected; the checks below read only index 0.
  ASSERT_EQ(context.config.windowDefinitions.size(), 1u);
  const okno::WindowDefinition& w = context.config.windowDefinitions[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, (okno::WindowUrl{okno::WindowUrl::Kind::App, "index.html"}));
  EXPECT_EQ(w.title, "Тикора");
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);
  EXPECT_EQ(w.devtools, true);
  // Each flag in the braced list is checked by the same assertion line, so a failure reports this
  // loop and the value false but not which flag it was.
  for (bool on : {w.resizable, w.maximizable, w.minimizable, w.closable, w.focus, w.focusable, w.visible,
                  w.decorations, w.shadow, w.dragDropEnabled, w.allowLinkPreview, w.generalAutofillEnabled})
    EXPECT_TRUE(on);
  // Same pattern as above for flags that must be off; a failing flag has to be found by
  // elimination.
  for (bool off : {w.center, w.fullscreen, w.maximized, w.transparent, w.alwaysOnTop, w.alwaysOnBottom,
                   w.visibleOnAllWorkspaces, w.skipTaskbar, w.contentProtected, w.hiddenTitle,
                   w.acceptFirstMouse, w.disableInputAccessoryView, w.incognito, w.zoomHotkeysEnabled,
                   w.browserExtensionsEnabled, w.javascriptDisabled, w.useHttpsScheme})
    EXPECT_FALSE(off);
  EXPECT_EQ(w.titleBarStyle, okno::TitleBarStyle::Visible);
  EXPECT_EQ(w.scrollBarStyle, okno::ScrollBarStyle::Default);
  // All these optional settings must be unset; as one combined expression, a failure does not say
  // which one was set.
  EXPECT_FALSE(w.theme || w.x || w.y || w.minWidth || w.minHeight || w.maxWidth || w.maxHeight ||
               w.preventOverflow || w.userAgent || w.proxyUrl || w.additionalBrowserArgs ||
               w.backgroundColor || w.backgroundThrottling || w.windowEffects || w.dataDirectory ||
               w.dataStoreIdentifier || w.parent || w.windowClassname || w.tabbingIdentifier ||
               w.trafficLightPosition || w.activityName || w.createdByActivityName ||
               w.requestedBySceneIdentifier);

  // A definition that omits a key: the same, but the shell's own title and
  // no developer tools setting.
  okno::WindowDefinition defaults;
  // Copies the generated window and undoes its only two intended differences from a default
  // definition, the title and the developer-tools setting, so the equality below proves every
  // other field equals the default.
  okno::WindowDefinition expected = w;
  expected.title = defaults.title;
  expected.devtools.reset();
  EXPECT_EQ(defaults, expected);
}

TEST(AppConfig, ProductInfo) {
  const auto context = tikora::generate_app_context({});
  const okno::ProductInfo& p = context.productInfo;
  EXPECT_EQ(p.name, "Tikora");
  // The last two fields are the pre-release and build parts, both empty for a plain release
  // version.
  EXPECT_EQ(p.version, (okno::Version{0, 3, 0, "", ""}));
  EXPECT_FALSE(p.authors.empty());
  EXPECT_EQ(p.description,
            "Тикора (Tikora) - приложение для фокусировки внимания на основе таймера Pomodoro.");
  EXPECT_EQ(p.packageName, "tikora");
  // Unlike the window icon tested below, the application icon is left unset.
  EXPECT_FALSE(context.applicationIcon);
}

TEST(AppConfig, ApiScriptsInOrder) {
  const auto context = tikora::generate_app_context({});
  // The count and the order both matter: each index is identified by a marker substring of the
  // script it must hold.
  ASSERT_EQ(context.apiScripts.size(), 4u);
  EXPECT_THAT(std::string(context.apiScripts[0]), HasSubstr("Object.defineProperty(window, 'okno'"));
  EXPECT_THAT(std::string(context.apiScripts[1]), HasSubstr("okno.fs = "));
  EXPECT_THAT(std::string(context.apiScripts[2]), HasSubstr("'plugin:log|log'"));
  EXPECT_THAT(std::string(context.apiScripts[3]), HasSubstr("okno.sql = "));
  // Referred to in place, not copied: the same bytes in every context.
  const auto again = tikora::generate_app_context({});
  // Compares data pointers rather than contents, so each script must be a view of the same storage
  // in both contexts; copying the text into a new buffer per call would fail here.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(context.apiScripts[i].data(), again.apiScripts[i].data());
}

TEST(AppConfig, AccessCheckerAndFilesAreMovedIn) {
  // One entry with a null data pointer and zero size is enough, since only the table's address is
  // checked.
  static const okno::EmbeddedFile files[] = {{"/index.html", nullptr, 0}};
  okno::EmbeddedFileTable table;
  table.files = files;
  const auto context = tikora::generate_app_context(table);
  // Pointer equality shows the table refers to the caller's static array rather than a copy.
  EXPECT_EQ(context.embeddedFiles.files.data(), files);
  ASSERT_TRUE(context.accessChecker);
  // The access checker must carry 13 manifests.
  EXPECT_EQ(context.accessChecker->manifests().size(), 13u);
  // For window and webview "main" with a local origin, the SQL plugin's load command is allowed
  // while the log plugin's log command is refused.
  EXPECT_TRUE(
      context.accessChecker->resolve_access("plugin:sql|load", "main", "main", okno::Origin::local()));
  EXPECT_FALSE(
      context.accessChecker->resolve_access("plugin:log|log", "main", "main", okno::Origin::local()));
}

TEST(AppConfig, SameInEveryRunWhateverTheEnvironment) {
  // The first context is made before the environment changes; these variables stay changed for any
  // later test in the same process.
  const auto a = tikora::generate_app_context({});
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/elsewhere", 1);
  ::setenv("HOME", "/nonexistent/home", 1);
  const auto b = tikora::generate_app_context({});
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.productInfo, b.productInfo);
  // The same pixel buffer address in both contexts shows the icon is not decoded again per call.
  EXPECT_EQ(a.defaultWindowIcon.rgba.data(), b.defaultWindowIcon.rgba.data());
}

// The 32x32 image of the executable's icon resource, as RGBA rows top to
// bottom (its entry is a 32-bit bottom-up BGRA bitmap or a PNG).
std::vector<std::uint8_t> ico_32x32_rgba(const std::vector<std::uint8_t>& ico) {
  // Little-endian reads without bounds checks, so the buffer must hold a well-formed icon; for
  // example, bytes 0x20 0x00 read as 32.
  auto u16 = [&](std::size_t at) { return ico[at] | (ico[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // The image count follows the two reserved bytes and the two type bytes of the icon header.
  const std::size_t count = u16(4);
  for (std::size_t i = 0; i < count; ++i) {
    // Directory entries are 16 bytes each after the 6-byte header, so entry 2 starts at byte 38.
    const std::size_t entry = 6 + 16 * i;
    // Entry bytes 0 and 1 are the width and height; only a 32 by 32 image is taken, and the first
    // match wins.
    if (ico[entry] != 32 || ico[entry + 1] != 32) continue;
    // Entry bytes 8 and 12 hold the image's byte size and its offset from the start of the file.
    const std::uint32_t size = u32(entry + 8), offset = u32(entry + 12);
    const std::uint8_t* data = ico.data() + offset;
    std::vector<std::uint8_t> rgba(32 * 32 * 4);
    // An image stored as PNG starts with the standard 8-byte PNG signature; anything else is read
    // as a bitmap.
    if (size >= 8 && std::equal(data, data + 8, "\x89PNG\r\n\x1a\n")) {
      // The simplified libpng reader needs a zeroed png_image with its version set before reading;
      // a row stride of 0 lets libpng derive it from the width.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, data, size)) return {};
      image.format = PNG_FORMAT_RGBA;
      if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
      return rgba;
    }
    // The bitmap header begins with its own size, and 32-bit pixels follow right after it with no
    // palette.
    const std::uint32_t header = u32(offset);
    if (u16(offset + 14) != 32) return {};  // bits per pixel
    const std::uint8_t* pixels = data + header;
    for (int y = 0; y < 32; ++y) {
      // Bitmap rows are stored bottom-up, so output row 0 comes from stored row 31.
      const std::uint8_t* row = pixels + (31 - y) * 32 * 4;
      for (int x = 0; x < 32; ++x) {
        std::uint8_t* out = &rgba[(y * 32 + x) * 4];
        // Swaps stored BGRA into RGBA; for example, pixel x=1 of output row 0 is written at index
        // 4 from bytes 4 to 7 of stored row 31.
        out[0] = row[x * 4 + 2];
        out[1] = row[x * 4 + 1];
        out[2] = row[x * 4 + 0];
        out[3] = row[x * 4 + 3];
      }
    }
    return rgba;
  }
  // No 32 by 32 entry found, so the test's size assertion fails on the empty result.
  return {};
}

TEST(AppConfig, DefaultWindowIconIsThe32PixelApplicationIcon) {
  const auto context = tikora::generate_app_context({});
  const okno::Image& icon = context.defaultWindowIcon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 channels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The icon file is read from the source tree whose path is given by the TIKORA_SOURCE_DIR macro.
  const auto fromIco = ico_32x32_rgba(read_file(TIKORA_SOURCE_DIR "/app-config/icons/icon.ico"));
  ASSERT_EQ(fromIco.size(), 4096u);
  // Both come from the same drawing; allow rounding of one step per channel.
  int worst = 0;
  for (std::size_t i = 0; i < 4096; ++i)
    worst = std::max(worst, std::abs(int(fromIco[i]) - int(icon.rgba[i])));
  EXPECT_LE(worst, 1);
  int opaque = 0;
  // Starts at index 3 and steps by 4 to visit only alpha bytes, 1024 in all; more than 100 fully
  // opaque pixels are required.
  for (std::size_t i = 3; i < 4096; i += 4) opaque += icon.rgba[i] == 255;
  EXPECT_GT(opaque, 100);  // a picture, not an empty canvas
}

}  // namespace
