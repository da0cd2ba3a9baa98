// The fs commands' path scope, on real folders, with the application's real
// access rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/scope.hpp"
#include "okno/acl.hpp"
#include "tikora/access.hpp"

namespace {

namespace fs = std::filesystem;
using okno::Json;
using okno::Origin;

// Checks which paths the fs plugin's path scope admits, on real folders under a temporary root,
// using the application's real manifests and access rules. The fixture points HOME at that root
// and unsets the XDG variables, so the app's configuration and local-data folders sit at the
// default places under it. Its admitted helper resolves a command's access entries as the
// dispatcher does, copies their scope ids into the call, and asks a fresh FsScope. The manifests
// are built once, in a function-local static, and every test shares them.
const okno::ManifestMap& manifests() {
  static const okno::ManifestMap m = tikora::build_manifests();
  return m;
}

class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/okno-acl-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the folder it created; on failure
    // the ASSERT ends SetUp before any path is built.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root / "Home";
    // The last argument, 1, overwrites any existing HOME. Unsetting the XDG variables makes the
    // lookups fall back to HOME, which the config and localData paths below rely on.
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    config = home / ".config" / "org.tikora.app";
    localData = home / ".local" / "share" / "org.tikora.app";
    // Making sub also makes config and every parent above it.
    fs::create_directories(config / "sub");
    fs::create_directories(localData);
    touch(config / "config.toml");
    touch(config / "sub" / "config.toml");
    touch(config / ".hidden");
    touch(localData / "timer.db");
    touch(root / "outside.txt");
  }
  // remove_all deletes the links the tests make without following them, so targets outside root
  // are left alone.
  void TearDown() override { fs::remove_all(root); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  // Asks as the fs plugin does for a command granted as the dispatcher grants it.
  bool admitted(okno::AccessChecker& checker, const fs::path& p,
                const char* command = "plugin:fs|read_text_file") {
    okno::PluginHost host{nullptr, &checker, "org.tikora.app"};
    okno::CommandCall call;
    call.fullName = command;
    call.plugin = "fs";
    // The window is "main" and the origin is local. A missing result is reported as a failure and
    // treated as a refusal, so a bad command name cannot pass silently.
    auto entries = checker.resolve_access(command, "main", "", Origin::local());
    EXPECT_TRUE(entries) << command;
    if (!entries) return false;
    call.scopeIds = okno::command_scope_ids(*entries);
    // A new FsScope is used for each question, so nothing decoded by one call carries over to the
    // next.
    return okno::plugins::FsScope().admits(host, call, p);
  }

  fs::path root, home, config, localData;
};

TEST_F(PathScope, ConfigurationDirectoryGrant) {
  // These links cover a folder link out to root, a file link out, a dangling link to an outside
  // name, a link that stays inside, and a two-link loop.
  fs::create_directory_symlink(root, config / "escape");
  fs::create_symlink(root / "outside.txt", config / "link-out");
  fs::create_symlink(root / "new-file-outside", config / "dangling");
  fs::create_symlink(config / "config.toml", config / "link-in");
  fs::create_symlink(config / "loop-b", config / "loop-a");
  fs::create_symlink(config / "loop-a", config / "loop-b");
  std::string upper = config.string();
  // 14 is the length of "org.tikora.app". The result is a differently cased sibling folder, which
  // a case-sensitive file system keeps separate from config.
  upper.replace(upper.find("org.tikora.app"), 14, "ORG.Tikora.APP");
  fs::create_directory(upper);
  touch(fs::path(upper) / "stolen.txt");

  struct Case {
    fs::path path;
    bool admitted;
  };
  // The cases show that the grant admits the folder itself and names directly inside it, whether
  // or not they exist, and judges links by their targets. The last entry has length 10 so that the
  // string keeps its embedded NUL after "/..".
  const Case cases[] = {
      {config / "config.toml", true},
      {config / "missing.toml", true},  // not yet existing, directly inside
      {config, true},                   // the directory itself ("$APPCONFIG")
      {config.string() + "/", true},
      {config / "sub", true},          // an entry directly inside
      {config / ".hidden", true},      // leading "." needs no literal "."
      {config / "CONFIG.TOML", true},  // ASCII case ignored in the name
      // On a case-sensitive file system other case names another folder,
      // existing or not.
      {fs::path(upper) / "stolen.txt", false},
      {home / ".config" / "Org.tikora.app" / "config.toml", false},
      {home / ".CONFIG" / "org.tikora.app" / "config.toml", false},
      {config / "sub" / "config.toml", false},  // "*" does not cross a separator
      {config / "sub" / "deeper" / "x", false},
      {localData / "timer.db", false},
      {localData, false},
      {home / ".config", false},
      {home / ".config" / "org.tikora.appx" / "config.toml", false},
      {config / ".." / "org.tikora.app" / "config.toml", true},
      {config / "sub" / ".." / "config.toml", true},
      {config / ".." / "other.toml", false},
      {config / ".." / ".." / ".." / "outside.txt", false},
      {config / "link-out", false},  // judged by where it points
      {config / "dangling", false},
      {config / "escape" / "outside.txt", false},
      {config / "link-in", true},
      {config / "loop-a", false},
      {"config.toml", false},                                     // relative
      {config.string() + std::string("/..\0x.toml", 10), false},  // the system reads "<config>/.."
  };
  auto checker = tikora::make_access_checker().value();
  for (const Case& c : cases) EXPECT_EQ(admitted(*checker, c.path), c.admitted) << c.path;
  // The same grant also covers mkdir and write_text_file, not only reads.
  EXPECT_TRUE(admitted(*checker, config, "plugin:fs|mkdir"));
  EXPECT_TRUE(admitted(*checker, config / "config.toml", "plugin:fs|write_text_file"));
  EXPECT_EQ(okno::plugins::forbidden_path_text("/a/b"), "forbidden path: /a/b");
}

TEST_F(PathScope, ConfigurationDirectoryBehindALinkIsAdmittedByItsCanonicalForm) {
  // After the swap, .config is a link to real-config. The path through the link and the canonical
  // path are both admitted, and the grant still reaches only one level deep.
  fs::rename(home / ".config", home / "real-config");
  fs::create_directory_symlink(home / "real-config", home / ".config");
  auto checker = tikora::make_access_checker().value();
  EXPECT_TRUE(admitted(*checker, config / "config.toml"));
  EXPECT_TRUE(admitted(*checker, home / "real-config" / "org.tikora.app" / "config.toml"));
  EXPECT_FALSE(admitted(*checker, home / "real-config" / "org.tikora.app" / "sub" / "config.toml"));
}

// The configuration folder swapped for a link and back while one scope lives
// on (as the plugin's does): each judgement takes the folder as it is then.
TEST_F(PathScope, ASwappedConfigurationFolderIsJudgedAsItIsNow) {
  const fs::path out = root / "out", other = root / "other";
  fs::create_directories(out);
  fs::create_directories(other);
  // The real folder is moved aside so that the config path is free to become a link.
  fs::rename(config, root / "real-config");
  auto checker = tikora::make_access_checker().value();
  okno::PluginHost host{nullptr, checker.get(), "org.tikora.app"};
  okno::CommandCall call;
  call.fullName = "plugin:fs|write_text_file";
  call.plugin = "fs";
  // A single scope lives through every step, unlike the helper's fresh one, so this test shows
  // that the folder's resolved location is not kept between calls.
  const okno::plugins::FsScope scope;

  const auto link_to = [&](const fs::path& target) {
    // fs::remove deletes a link or an empty folder. real_folder leaves config empty, so the next
    // step can remove it.
    fs::remove(config);
    fs::create_directory_symlink(target, config);
  };
  const auto real_folder = [&] {
    fs::remove(config);
    fs::create_directory(config);
  };
  const auto gone = [&] { fs::remove(config); };
  struct Step {
    const char* state;
    std::function<void()> make;
    std::vector<std::pair<fs::path, bool>> admitted;
  };
  // In the first step, config points to out, so out/pwn.txt counts as inside config and is
  // admitted. After the switch to a real folder, the same path is refused. When config is missing,
  // config/config.toml is still admitted as a not-yet-existing name.
  const Step steps[] = {
      {"a link to out",
       [&] { link_to(out); },
       {{out / "pwn.txt", true}, {config / "config.toml", true}, {other / "x.txt", false}}},
      {"a real folder",
       real_folder,
       {{out / "pwn.txt", false}, {config / "config.toml", true}, {other / "x.txt", false}}},
      {"a link to other",
       [&] { link_to(other); },
       {{out / "pwn.txt", false}, {config / "config.toml", true}, {other / "x.txt", true}}},
      {"missing", gone, {{out / "pwn.txt", false}, {other / "x.txt", false}, {config / "config.toml", true}}},
      {"a link to out again", [&] { link_to(out); }, {{out / "pwn.txt", true}, {other / "x.txt", false}}},
  };
  // Each step's make undoes the state left by the step before it, so the order of the table
  // matters.
  for (const Step& step : steps) {
    step.make();
    for (const auto& [path, admitted] : step.admitted)
      EXPECT_EQ(scope.admits(host, call, path), admitted) << "folder " << step.state << ": " << path;
  }
}

// A hand-made scope: deny before allow, "**", duplicates, "$LOG", bad entries.
TEST_F(PathScope, DenyWinsAndPatternForms) {
  // This starts from the default capability and replaces only the fs global allow and deny lists.
  auto scoped = [&](std::vector<Json> allow, std::vector<Json> deny) {
    okno::ResolvedAccess r = tikora::resolve_default_capability(manifests()).value();
    r.globalScopes["fs"] = {std::move(allow), std::move(deny)};
    return okno::build_access_checker(manifests(), std::move(r));
  };
  auto path = [](const char* p) { return Json{{"path", p}}; };

  // The duplicate allow entry changes nothing. The deny entry wins over the allow, and it also
  // catches "SECRET" because ASCII case is ignored in names.
  auto deny = scoped({path("$APPCONFIG/*"), path("$APPCONFIG/*")}, {path("$APPCONFIG/secret*")});
  EXPECT_TRUE(admitted(*deny, config / "config.toml"));
  EXPECT_FALSE(admitted(*deny, config / "secret.toml"));
  EXPECT_FALSE(admitted(*deny, config / "SECRET"));

  // "**" crosses separators, unlike "*". The logs case shows that $LOG resolves under the
  // local-data folder in this setup.
  auto deep = scoped({path("$APPLOCALDATA/**"), path("$LOG/*")}, {});
  EXPECT_TRUE(admitted(*deep, localData / "timer.db"));
  EXPECT_TRUE(admitted(*deep, localData / "a" / "b" / "c.txt"));
  EXPECT_TRUE(admitted(*deep, localData / "logs" / "today.log"));  // "$LOG" is the application's log folder
  EXPECT_FALSE(admitted(*deep, config / "config.toml"));

  auto badDeny = scoped({path("$APPCONFIG/*")}, {path("$NOWHERE/*")});
  EXPECT_FALSE(admitted(*badDeny, config / "config.toml"));  // an undecodable deny entry denies everything
  // The list holds an unknown variable, a non-object entry, a relative pattern and a ".." pattern.
  // None of them admits anything, so both paths are refused.
  auto badAllow = scoped({path("$NOWHERE/*"), Json(7), path("relative/*"), path("$APPCONFIG/../*")}, {});
  EXPECT_FALSE(admitted(*badAllow, config / "config.toml"));
  EXPECT_FALSE(admitted(*badAllow, home / ".config" / "x"));
}

// A permission with its own scope limits its commands through the call's entries.
TEST_F(PathScope, CommandScopeOfTheAppDirectoryPermission) {
  okno::CapabilitySet cap = tikora::default_capability();
  // The capability keeps the defaults but grants only this one permission, so its own command
  // scope decides mkdir.
  cap.permissions = {"fs:create-app-specific-dirs"};
  auto checker =
      okno::build_access_checker(manifests(), okno::resolve_capabilities(manifests(), {cap}).value());
  // The permission admits the app folders themselves but not entries in them or HOME.
  EXPECT_TRUE(admitted(*checker, localData, "plugin:fs|mkdir"));
  EXPECT_TRUE(admitted(*checker, config, "plugin:fs|mkdir"));
  EXPECT_FALSE(admitted(*checker, localData / "x", "plugin:fs|mkdir"));
  EXPECT_FALSE(admitted(*checker, home, "plugin:fs|mkdir"));
}

// Each granted scope is read from the host and decoded once, then kept.
TEST_F(PathScope, ScopesAreDecodedOnceAndKept) {
  struct Counting : okno::GrantedScopes {
    okno::ScopeLists global_scope(std::string_view plugin) const override {
      ++globalReads;
      return plugin == "fs" ? okno::ScopeLists{{Json{{"path", "$APPCONFIG/*"}}}, {}} : okno::ScopeLists{};
    }
    okno::ScopeLists command_scope(std::uint64_t) const override {
      ++commandReads;
      return {{}, {Json{{"path", "$APPCONFIG/secret*"}}}};
    }
    mutable int globalReads = 0, commandReads = 0;
  } scopes;
  okno::PluginHost host{nullptr, &scopes, "org.tikora.app"};
  okno::plugins::FsScope scope;
  okno::CommandCall call;
  // With no scope ids, only the global lists are consulted.
  EXPECT_TRUE(scope.admits(host, call, config / "config.toml"));
  // The id's value does not matter, since command_scope here returns the same deny for any id.
  call.scopeIds = {7};
  EXPECT_FALSE(scope.admits(host, call, config / "secret.toml"));
  EXPECT_TRUE(scope.admits(host, call, config / "config.toml"));
  // Three admits calls still leave one read of each kind, so the scope keeps what it decoded.
  EXPECT_EQ(scopes.globalReads, 1);
  EXPECT_EQ(scopes.commandReads, 1);
  // A default-constructed host has no scopes to read, and the scope refuses the path.
  EXPECT_FALSE(scope.admits(okno::PluginHost{}, call, config / "config.toml"));  // a host without scopes
}

TEST(ScopeVariables, AllTwentyFourWords) {
  const char* words[] = {"$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",   "$AUDIO",
                         "$CACHE",    "$CONFIG",    "$DATA",    "$DESKTOP",      "$DOCUMENT", "$DOWNLOAD",
                         "$EXE",      "$FONT",      "$HOME",    "$LOCALDATA",    "$LOG",      "$PICTURE",
                         "$PUBLIC",   "$RESOURCE",  "$RUNTIME", "$TEMP",         "$TEMPLATE", "$VIDEO"};
  // Every one of the 24 words maps to a base folder. Matching is exact and case-sensitive, so
  // lowercase spellings and bare prefixes such as "$APP" are rejected.
  for (const char* w : words) EXPECT_TRUE(okno::plugins::scope_variable_dir(w)) << w;
  EXPECT_EQ(okno::plugins::scope_variable_dir("$LOG"), okno::BaseDir::AppLog);
  EXPECT_EQ(okno::plugins::scope_variable_dir("$EXE"), okno::BaseDir::Executable);
  EXPECT_FALSE(okno::plugins::scope_variable_dir("$appconfig"));
  EXPECT_FALSE(okno::plugins::scope_variable_dir("$APP"));
}

}  // namespace
