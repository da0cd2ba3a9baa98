// Access manifests, the resolved capability "default" and the access checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "okno/acl.hpp"
#include "tikora/access.hpp"

namespace {

using okno::Json;
using okno::Origin;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Built once on first use and shared by every test below. Tests that need a changed map, like the
// looped one, build their own copy instead of touching this one.
const okno::ManifestMap& manifests() {
  static const okno::ManifestMap m = tikora::build_manifests();
  return m;
}

// The allowed commands of the capability "default", as the grant lists them.
std::vector<std::string> expected_allowed() {
  // The order inside each plugin's list does not matter, because every name is poured into a
  // sorted set below. The totals are app 8, event 4, fs 24, image 5, menu 22, path 8, resources 1,
  // sql 4, tray 12, webview 4 and window 28, which makes 120.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "okno_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file",
        "create",
        "exists",
        "fstat",
        "ftruncate",
        "lstat",
        "mkdir",
        "open",
        "read",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "remove",
        "rename",
        "seek",
        "stat",
        "truncate",
        "unwatch",
        "watch",
        "write",
        "write_file",
        "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"sql", {"close", "execute", "load", "select"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                  "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                  "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                  "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                  "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                  "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  // The set sorts full names by bytes and drops repeats. That gives the same order as the
  // checker's command map, so the lists can be compared element by element. For example,
  // "plugin:app|version" comes before "plugin:event|emit".
  std::set<std::string> sorted;
  for (const auto& [plugin, commands] : table)
    for (const auto& c : commands) sorted.insert("plugin:" + plugin + "|" + c);
  return {sorted.begin(), sorted.end()};
}

// Keeps the grant's own order of allowed commands, so an ElementsAre on the result checks that
// order as well as the names.
std::vector<std::string> full_names(const okno::ExpandedGrant& g) {
  std::vector<std::string> out;
  for (const auto& c : g.allowed) out.push_back(c.fullName);
  return out;
}

// ---- manifests ----

TEST(Manifests, NamesCountsAndDefaultSets) {
  // Expected counts for one manifest: its permissions, its permission sets and the members of its
  // "default" set.
  struct Row {
    const char* name;
    std::size_t permissions, sets, defaults;
  };
  // The rows must follow the map's byte order of names, because the loop walks the map and this
  // array side by side.
  const Row rows[] = {{"core", 0, 0, 9},
                      {"core:app", 30, 0, 8},
                      {"core:event", 8, 0, 4},
                      {"core:image", 10, 0, 5},
                      {"core:menu", 44, 0, 22},
                      {"core:path", 16, 0, 8},
                      {"core:resources", 2, 0, 1},
                      {"core:tray", 24, 0, 12},
                      {"core:webview", 36, 0, 4},
                      {"core:window", 156, 0, 28},
                      {"fs", 140, 151, 3},
                      {"log", 2, 0, 1},
                      {"sql", 8, 0, 3}};
  // This is an ASSERT and not an EXPECT because the loop advances the map iterator once per row. A
  // shorter map would otherwise be read past its end.
  ASSERT_EQ(manifests().size(), std::size(rows));
  auto it = manifests().begin();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto& [name, m] = *it++;
    EXPECT_EQ(name, r.name);  // map order is byte order: core < core:app, core:window < fs
    EXPECT_EQ(m.permissions.size(), r.permissions);
    EXPECT_EQ(m.permissionSets.size(), r.sets);
    ASSERT_TRUE(m.defaultSet);
    EXPECT_EQ(m.defaultSet->identifier, "default");
    EXPECT_EQ(m.defaultSet->description, "");
    EXPECT_EQ(m.defaultSet->members.size(), r.defaults);
    EXPECT_FALSE(m.globalScopeSchema);
    EXPECT_FALSE(m.permissions.contains("default"));
    EXPECT_FALSE(m.permissionSets.contains("default"));
    // Once a deny- permission has been met while walking the map, no allow- permission may come
    // after it.
    bool seenDeny = false;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.platforms);
      EXPECT_EQ(p.version, 0u);
      EXPECT_FALSE(p.scope.deny);
      if (id.starts_with("deny-")) seenDeny = true;
      if (id.starts_with("allow-")) {
        EXPECT_FALSE(seenDeny) << id;
      }
      EXPECT_FALSE(m.permissionSets.contains(id)) << id;
      // fs is skipped because its permissions may name several commands. For example,
      // allow-write-file allows write_file, open and write (see FileSystemSpecialCases).
      if (name == "fs") continue;
      // Outside fs every permission names exactly one command on its side.
      const bool allow = id.starts_with("allow-");
      EXPECT_EQ((allow ? p.commands.allow : p.commands.deny).size(), 1u) << id;
      EXPECT_TRUE((allow ? p.commands.deny : p.commands.allow).empty()) << id;
      // For example, allow-remove-at allows the single command "remove_at", and permission_suffix
      // of that must give back "remove-at".
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") +
                        okno::permission_suffix((allow ? p.commands.allow : p.commands.deny)[0]));
    }
  }
}

TEST(Manifests, DefaultSetsInStoredOrder) {
  // Members keep their stored order, not sorted order. Here core:path comes first and core:tray
  // last.
  EXPECT_THAT(manifests().at("core").defaultSet->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  EXPECT_THAT(manifests().at("core:app").defaultSet->members,
              ElementsAre("allow-version", "allow-name", "allow-okno-version", "allow-identifier",
                          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                          "allow-supports-multiple-windows"));
  EXPECT_THAT(manifests().at("core:webview").defaultSet->members,
              ElementsAre("allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"));
  // Only three positions of the 28-member window set are pinned: the first, index 17 and the last.
  const auto& window = manifests().at("core:window").defaultSet->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window[17], "allow-title");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  EXPECT_THAT(manifests().at("sql").defaultSet->members,
              ElementsAre("allow-close", "allow-load", "allow-select"));
  EXPECT_THAT(manifests().at("log").defaultSet->members, ElementsAre("allow-log"));
  // The fs default set ends with deny-default, which Expansion.ReferencesAndSets shows expands to
  // nothing at all.
  EXPECT_THAT(manifests().at("fs").defaultSet->members,
              ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
}

TEST(Manifests, IdentifierRules) {
  EXPECT_THAT(manifests().at("core:menu").permissions.at("allow-remove-at").commands.allow,
              ElementsAre("remove_at"));
  EXPECT_THAT(manifests().at("core:app").permissions.at("deny-fetch-data-store-identifiers").commands.deny,
              ElementsAre("fetch_data_store_identifiers"));
  const auto& window = manifests().at("core:window").permissions;
  EXPECT_THAT(window.at("allow-internal-toggle-maximize").commands.allow,
              ElementsAre("internal_toggle_maximize"));
  EXPECT_THAT(window.at("deny-set-visible-on-all-workspaces").commands.deny,
              ElementsAre("set_visible_on_all_workspaces"));
  // A reference splits into manifest name and permission. "core:app:default" gives ("core:app",
  // "default"), while "core:default" gives ("core", "default").
  EXPECT_EQ(okno::split_permission_reference("core:app:default"),
            std::make_pair(std::string("core:app"), std::string("default")));
  EXPECT_EQ(okno::split_permission_reference("core:default"),
            std::make_pair(std::string("core"), std::string("default")));
  // The "core:" prefix is dropped to get the plugin name, and an unprefixed manifest name stays as
  // it is.
  EXPECT_EQ(okno::plugin_of_manifest("core:app"), "app");
  EXPECT_EQ(okno::plugin_of_manifest("fs"), "fs");
}

TEST(Manifests, FileSystemSpecialCases) {
  const auto& fsm = manifests().at("fs");
  const auto& p = fsm.permissions;
  // Here the allow side names three commands while the deny side names only write_file. Each side
  // lists its own commands.
  EXPECT_THAT(p.at("allow-write-file").commands.allow, ElementsAre("write_file", "open", "write"));
  EXPECT_THAT(p.at("allow-read-text-file-lines").commands.allow,
              ElementsAre("read_text_file_lines", "read_text_file_lines_next"));
  EXPECT_THAT(p.at("deny-write-file").commands.deny, ElementsAre("write_file"));
  EXPECT_THAT(p.at("deny-read-text-file-lines").commands.deny, ElementsAre("read_text_file_lines"));
  for (const char* id : {"read-all", "read-dirs", "read-files", "read-meta", "write-all", "write-files",
                         "create-app-specific-dirs", "read-app-specific-dirs-recursive"}) {
    EXPECT_TRUE(p.contains(id)) << id;
    EXPECT_FALSE(fsm.permissionSets.contains(id)) << id;
  }
  // The bulk permissions are counted rather than listed: read-all names 14 commands and write-all
  // names 10.
  EXPECT_EQ(p.at("read-all").commands.allow.size(), 14u);
  EXPECT_EQ(p.at("write-all").commands.allow.size(), 10u);
  // These three permissions are empty. They have no commands on either side and no scope at all.
  for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    EXPECT_EQ(p.at(id).commands, okno::CommandLists{}) << id;
    EXPECT_EQ(p.at(id).scope, okno::PermissionScope{}) << id;
  }

  // Adds up the allow-scope entries of every permission that has an allow scope. That comes to 145
  // entries spread over 75 permissions.
  std::size_t entries = 0, scopePermissions = 0;
  for (const auto& [id, perm] : p)
    if (perm.scope.allow) {
      entries += perm.scope.allow->size();
      ++scopePermissions;
    }
  EXPECT_EQ(entries, 145u);
  EXPECT_EQ(scopePermissions, 75u);
  // Reads the "path" field of each allow-scope entry. It dereferences the allow scope without
  // checking it, so it is only called with ids that have one.
  auto paths = [&](const char* id) {
    std::vector<std::string> out;
    for (const auto& e : *p.at(id).scope.allow) out.push_back(e.at("path"));
    return out;
  };
  EXPECT_THAT(paths("scope-app-index"),
              ElementsAre("$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"));
  EXPECT_EQ(paths("scope-app").size(), 10u);
  EXPECT_EQ(paths("scope-app-recursive").back(), "$APPLOG/**");
  EXPECT_THAT(paths("scope-log"), ElementsAre("$LOG", "$LOG/*"));
  EXPECT_THAT(paths("scope-applog"), ElementsAre("$APPLOG", "$APPLOG/*"));
  EXPECT_THAT(paths("scope-appconfig-recursive"), ElementsAre("$APPCONFIG", "$APPCONFIG/**"));
  EXPECT_THAT(fsm.permissionSets.at("allow-log-read").members, ElementsAre("read-all", "scope-log"));
  EXPECT_THAT(fsm.permissionSets.at("allow-app-meta").members, ElementsAre("read-meta", "scope-app-index"));
  EXPECT_THAT(fsm.permissionSets.at("allow-video-write-recursive").members,
              ElementsAre("write-all", "scope-video-recursive"));
}

// ---- expansion ----

TEST(Expansion, ReferencesAndSets) {
  // value() throws if the expansion failed, so the test stops there with the error instead of
  // reading an empty grant.
  auto resources = okno::expand_permission(manifests(), "core:resources:default").value();
  EXPECT_THAT(full_names(resources), ElementsAre("plugin:resources|close"));

  auto app = okno::expand_permission(manifests(), "core:app:default").value();
  EXPECT_EQ(app.allowed.size(), 8u);
  EXPECT_EQ(app.allowed.front().fullName, "plugin:app|version");  // default-set order

  // The 92 commands are the sum of the core default sets: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  auto core = okno::expand_permission(manifests(), "core:default").value();
  EXPECT_EQ(core.allowed.size(), 92u);
  EXPECT_TRUE(core.denied.empty());
  EXPECT_TRUE(core.globalScopes.empty());
  // These commands exist in the manifests but sit outside every core default set, so expansion
  // must not pull them in.
  for (const char* outside : {"plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:webview|print",
                              "plugin:webview|create_webview_window", "plugin:window|set_title"})
    EXPECT_THAT(full_names(core), ::testing::Not(::testing::Contains(outside)));

  EXPECT_THAT(full_names(okno::expand_permission(manifests(), "sql:default").value()),
              ElementsAre("plugin:sql|close", "plugin:sql|load", "plugin:sql|select"));
  EXPECT_THAT(okno::expand_permission(manifests(), "core:window:deny-close").value().denied,
              ElementsAre("plugin:window|close"));

  // deny-default contributes nothing: no allowed commands, no denied commands and no global
  // scopes.
  auto denyDefault = okno::expand_permission(manifests(), "fs:deny-default").value();
  EXPECT_TRUE(denyDefault.allowed.empty() && denyDefault.denied.empty() && denyDefault.globalScopes.empty());
}

// A bad constant fails the expansion with its text; so does a capability
// whose window pattern does not compile.
TEST(Expansion, BadConstantsFailWithTheirText) {
  EXPECT_EQ(okno::expand_permission(manifests(), "fs:allow-nothing").error(),
            "unknown permission fs:allow-nothing");
  EXPECT_EQ(okno::expand_permission(manifests(), "nope:default").error(), "unknown permission nope:default");

  // "one" names "two", and "two" names "a:one" by its full reference. Expansion must detect the
  // loop and report where it began instead of recursing forever.
  okno::ManifestMap looped;
  looped["a"].permissionSets["one"] = {"one", "", {"two"}};
  looped["a"].permissionSets["two"] = {"two", "", {"a:one"}};
  EXPECT_EQ(okno::expand_permission(looped, "a:one").error(), "permission set cycle at a:one");

  // The second window pattern is missing its closing bracket. Resolution fails with the same text
  // that compile_glob_pattern gives in GlobPattern.LabelsAndClasses.
  okno::CapabilitySet cap = tikora::default_capability();
  cap.windows = {"main", "win-[0-9"};
  EXPECT_EQ(okno::resolve_capabilities(manifests(), {cap}).error(),
            "unclosed character class in glob pattern: win-[0-9");
}

// The trailing scope identifier of the two app-directory permissions becomes
// the command scope of their commands; it is never a command itself.
TEST(Expansion, AppDirectoryPermissionsCarryTheirScopeAsCommandScope) {
  // Expanding this permission gives only mkdir, which carries a command scope of 5 entries. No
  // global scope is produced.
  auto create = okno::expand_permission(manifests(), "fs:create-app-specific-dirs").value();
  ASSERT_THAT(full_names(create), ElementsAre("plugin:fs|mkdir"));
  ASSERT_TRUE(create.allowed[0].scope);
  EXPECT_EQ(create.allowed[0].scope->allow.size(), 5u);
  EXPECT_TRUE(create.globalScopes.empty());

  // No allowed command of fs:default may be a scope- identifier taken for a command, and every one
  // of them must carry a command scope.
  auto def = okno::expand_permission(manifests(), "fs:default").value();
  EXPECT_EQ(def.allowed.size(), 7u);
  for (const auto& c : def.allowed) {
    EXPECT_FALSE(c.fullName.starts_with("plugin:fs|scope")) << c.fullName;
    EXPECT_TRUE(c.scope);
  }
  // The last allowed command's scope ends with the recursive log-directory entry.
  EXPECT_EQ(def.allowed.back().scope->allow.back(), (Json{{"path", "$APPLOG/**"}}));
}

TEST(Resolution, DefaultCapabilityMatchesTheGrantTable) {
  // value() throws on a failed resolution, so a broken default capability fails the test here.
  okno::ResolvedAccess r = tikora::resolve_default_capability(manifests()).value();
  std::vector<std::string> keys;
  // In the default capability, each command has exactly one grant entry. That entry has no scope
  // id, only the window label "main", no webview patterns and a local origin.
  for (const auto& [name, entries] : r.allowedCommands) {
    keys.push_back(name);
    ASSERT_EQ(entries.size(), 1u) << name;
    const auto& e = entries[0];
    EXPECT_FALSE(e.scopeId) << name;
    ASSERT_EQ(e.windowPatterns.size(), 1u);
    EXPECT_EQ(e.windowPatterns[0].text(), "main");
    EXPECT_TRUE(e.webviewPatterns.empty());
    EXPECT_EQ(e.origin.kind, okno::OriginGrant::Kind::Local);
  }
  // The 120 keys match the per-plugin totals of expected_allowed.
  EXPECT_EQ(keys.size(), 120u);
  EXPECT_THAT(keys, ElementsAreArray(expected_allowed()));
  EXPECT_TRUE(r.deniedCommands.empty());
  EXPECT_TRUE(r.commandScopes.empty());
  // fs is the only plugin with a global scope. Its allow list holds the config directory and its
  // direct entries, each of them twice.
  ASSERT_EQ(r.globalScopes.size(), 1u);
  const auto& fsScope = r.globalScopes.at("fs");
  const Json dir = {{"path", "$APPCONFIG"}}, entries = {{"path", "$APPCONFIG/*"}};
  EXPECT_THAT(fsScope.allow, ElementsAre(dir, entries, dir, entries));
  EXPECT_TRUE(fsScope.deny.empty());
  EXPECT_FALSE(r.hasApplicationManifest);
}

// ---- the checker ----

TEST(AccessChecker, ExactlyTheGrantedCommandsPassForMainOnLocalPages) {
  auto checker = tikora::make_access_checker().value();
  std::set<std::string> every;  // every command any allow- permission names
  for (const auto& [name, m] : checker->manifests())
    for (const auto& [id, p] : m.permissions)
      if (id.starts_with("allow-"))
        for (const auto& c : p.commands.allow)
          every.insert("plugin:" + okno::plugin_of_manifest(name) + "|" + c);
  ASSERT_EQ(every.size(), 195u);  // 85 core + 78 window + 27 fs + 4 sql + 1 log

  std::vector<std::string> passed;
  // Each command passes for window "main" on a local page only if it is granted. Another window or
  // a remote origin must never pass, granted or not.
  for (const auto& name : every) {
    if (checker->resolve_access(name, "main", "main", Origin::local())) passed.push_back(name);
    EXPECT_FALSE(checker->resolve_access(name, "other", "other", Origin::local())) << name;
    EXPECT_FALSE(checker->resolve_access(name, "main", "main", Origin::remote("https://example.com/")))
        << name;
  }
  // passed follows the set's sorted order, which lets it be compared directly with the sorted
  // grant table.
  EXPECT_THAT(passed, ElementsAreArray(expected_allowed()));
}

TEST(AccessChecker, RefusalsAndLabels) {
  auto checker = tikora::make_access_checker().value();
  // The list mixes commands left out of the grant, misspelled ones ("lod"), a name without its
  // "plugin:" prefix, and the empty string.
  for (const char* name : {"plugin:window|set_title", "plugin:window|close", "plugin:window|toggle_maximize",
                           "plugin:window|start_dragging", "plugin:log|log", "plugin:fs|size",
                           "plugin:fs|start_accessing_security_scoped_resource", "plugin:sql|lod",
                           "plugin:app|app_hide", "plugin:webview|print", "read_text_file", ""})
    EXPECT_FALSE(checker->resolve_access(name, "main", "", Origin::local())) << name;
  // The label must match "main" exactly. "Main" differs by case, "mai" is a prefix, and "*" is
  // taken here as a label, not as a pattern.
  for (const char* window : {"main2", "Main", "", "mai", "*"})
    EXPECT_FALSE(checker->resolve_access("plugin:sql|load", window, "", Origin::local())) << window;
  // A granted command resolves to one entry, matching the one-entry-per-command layout checked in
  // Resolution.
  auto entries = checker->resolve_access("plugin:sql|execute", "main", "", Origin::local());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

// sql:deny-load is added on top of the default capability. load is then refused even though the
// default grant allows it, while select still passes.
TEST(AccessChecker, DeniedCommandsWin) {
  okno::CapabilitySet cap = tikora::default_capability();
  cap.permissions.push_back("sql:deny-load");
  auto checker =
      okno::build_access_checker(manifests(), okno::resolve_capabilities(manifests(), {cap}).value());
  EXPECT_FALSE(checker->resolve_access("plugin:sql|load", "main", "", Origin::local()));
  EXPECT_TRUE(checker->resolve_access("plugin:sql|select", "main", "", Origin::local()));
}

TEST(AccessChecker, GrantedScopes) {
  auto checker = tikora::make_access_checker().value();
  // The same checker is read through its GrantedScopes side to reach scopes by plugin name and by
  // id.
  const okno::GrantedScopes& scopes = *checker;
  EXPECT_EQ(scopes.global_scope("fs").allow, (std::vector<Json>{{{"path", "$APPCONFIG"}},
                                                                {{"path", "$APPCONFIG/*"}},
                                                                {{"path", "$APPCONFIG"}},
                                                                {{"path", "$APPCONFIG/*"}}}));
  // A plugin without a global scope gives an empty allow list rather than a failure.
  EXPECT_TRUE(scopes.global_scope("sql").allow.empty());
  auto entries = checker->resolve_access("plugin:fs|read_text_file", "main", "", Origin::local());
  ASSERT_TRUE(entries);
  // The default grant gives read_text_file no command scope ids, so its paths are judged by the
  // global fs scope alone.
  EXPECT_TRUE(okno::command_scope_ids(*entries).empty());

  // A permission with a scope of its own gives its commands a command scope.
  okno::CapabilitySet cap = tikora::default_capability();
  // The capability's permissions are replaced, not extended, so this checker grants only what this
  // one permission brings.
  cap.permissions = {"fs:create-app-specific-dirs"};
  auto scoped =
      okno::build_access_checker(manifests(), okno::resolve_capabilities(manifests(), {cap}).value());
  auto mkdir = scoped->resolve_access("plugin:fs|mkdir", "main", "", Origin::local());
  ASSERT_TRUE(mkdir);
  const auto ids = okno::command_scope_ids(*mkdir);
  ASSERT_EQ(ids.size(), 1u);
  // An id other than the one handed out reads as an empty scope here, not as an error.
  EXPECT_EQ(scoped->command_scope(ids[0]).allow.size(), 5u);
  EXPECT_TRUE(scoped->command_scope(ids[0] + 100).allow.empty());
}

TEST(GlobPattern, LabelsAndClasses) {
  // The patterns match whole labels: "*" also matches the empty rest, "?" matches one character,
  // and "[!...]" excludes the characters in the class.
  EXPECT_TRUE(okno::compile_glob_pattern("main")->matches("main"));
  EXPECT_FALSE(okno::compile_glob_pattern("main")->matches("main2"));
  EXPECT_TRUE(okno::compile_glob_pattern("win-*")->matches("win-"));
  EXPECT_TRUE(okno::compile_glob_pattern("w?n-[0-9]")->matches("win-7"));
  EXPECT_FALSE(okno::compile_glob_pattern("w?n-[!0-9]")->matches("win-7"));
  EXPECT_EQ(okno::compile_glob_pattern("win-[0-9").error(),
            "unclosed character class in glob pattern: win-[0-9");
}

}  // namespace
