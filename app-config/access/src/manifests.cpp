// The access manifests, generated from short name lists: every command gets
// its "allow-"/"deny-" pair; the fs manifest adds its command groups, its
// directory scopes and the sets that pair them.
#include <cctype>
#include <string>
#include <vector>

#include "tikora/access.hpp"

namespace tikora {
namespace {

using okno::AccessManifest;
using okno::Json;
using okno::Permission;
using okno::PermissionSet;
using Names = std::vector<std::string>;

// The set's second field is left as an empty string; only the identifier and the member
// identifiers carry meaning here.
PermissionSet make_set(std::string id, Names members) { return {std::move(id), "", std::move(members)}; }

// Gives a permission with just its identifier; its command lists and scope stay
// default-constructed, which is what the empty "scope" and "deny-webview-data-*" permissions rely
// on.
Permission named(std::string id) {
  Permission p;
  p.identifier = std::move(id);
  return p;
}

// Fills only the allow list, leaving deny empty; denying does the mirror image, so each helper
// yields a one-sided permission.
Permission allowing(std::string id, Names commands) {
  Permission p = named(std::move(id));
  p.commands.allow = std::move(commands);
  return p;
}

Permission denying(std::string id, Names commands) {
  Permission p = named(std::move(id));
  p.commands.deny = std::move(commands);
  return p;
}

// Each permission and set is keyed by its own identifier, so the identifiers used in set members
// must match these keys exactly.
void add(AccessManifest& m, Permission p) { m.permissions.emplace(p.identifier, std::move(p)); }
void add(AccessManifest& m, PermissionSet s) { m.permissionSets.emplace(s.identifier, std::move(s)); }

// One allow-/deny- pair per command; the default set allows defaults in order.
AccessManifest command_manifest(const Names& commands, const Names& defaults) {
  AccessManifest m;
  Names members;
  // The default set holds only allow- members, listed in the order of defaults rather than of
  // commands; each default is expected to appear in commands too, or its member would name no
  // permission here.
  for (const auto& c : defaults) members.push_back("allow-" + okno::permission_suffix(c));
  m.defaultSet = make_set("default", std::move(members));
  // Every command yields exactly two permissions, each naming that single command; e.g. three
  // commands give six permissions besides the default set.
  for (const auto& c : commands) {
    add(m, allowing("allow-" + okno::permission_suffix(c), {c}));
    add(m, denying("deny-" + okno::permission_suffix(c), {c}));
  }
  return m;
}

// Holds no permissions of its own; its default set only references the default sets of nine other
// manifests by "manifest:default", so granting "core:default" pulls all nine in.
AccessManifest core_manifest() {
  AccessManifest m;
  m.defaultSet = make_set("default", {"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"});
  return m;
}

// 15 commands, of which 8 are in the default set; e.g. set_app_theme and app_hide get allow-/deny-
// permissions but are left out of the default.
AccessManifest app_manifest() {
  return command_manifest(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
       "set_dock_visibility", "supports_multiple_windows", "okno_version", "version"},
      {"version", "name", "okno_version", "identifier", "bundle_type", "register_listener", "remove_listener",
       "supports_multiple_windows"});
}

// All 22 commands are also default members, in a different order, so "core:menu:default" grants
// the whole menu command set.
AccessManifest menu_manifest() {
  return command_manifest({"append",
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
                           "text"},
                          {"new",
                           "append",
                           "prepend",
                           "insert",
                           "remove",
                           "remove_at",
                           "items",
                           "get",
                           "popup",
                           "create_default",
                           "set_as_app_menu",
                           "set_as_window_menu",
                           "text",
                           "set_text",
                           "is_enabled",
                           "set_enabled",
                           "set_accelerator",
                           "set_as_windows_menu_for_nsapp",
                           "set_as_help_menu_for_nsapp",
                           "is_checked",
                           "set_checked",
                           "set_icon"});
}

// As with the menu, all 12 tray commands are listed again as defaults.
AccessManifest tray_manifest() {
  return command_manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                          {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                           "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                           "set_icon_with_as_template", "set_show_menu_on_left_click"});
}

// Of 18 commands only 4 are defaults: the two geometry queries, the webview listing and the
// devtools toggle; creating, closing or moving a webview needs an explicit allow- permission.
AccessManifest webview_manifest() {
  return command_manifest(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
       "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
       "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
}

// 78 commands, 28 of them defaults; the defaults are queries plus internal_toggle_maximize, and
// none of the set_* commands, show, hide or close is among them.
AccessManifest window_manifest() {
  return command_manifest({"activity_name",
                           "available_monitors",
                           "center",
                           "close",
                           "create",
                           "current_monitor",
                           "cursor_position",
                           "destroy",
                           "get_all_windows",
                           "hide",
                           "inner_position",
                           "inner_size",
                           "internal_toggle_maximize",
                           "is_always_on_top",
                           "is_closable",
                           "is_decorated",
                           "is_enabled",
                           "is_focused",
                           "is_fullscreen",
                           "is_maximizable",
                           "is_maximized",
                           "is_minimizable",
                           "is_minimized",
                           "is_resizable",
                           "is_visible",
                           "maximize",
                           "minimize",
                           "monitor_from_point",
                           "outer_position",
                           "outer_size",
                           "primary_monitor",
                           "request_user_attention",
                           "scale_factor",
                           "scene_identifier",
                           "set_always_on_bottom",
                           "set_always_on_top",
                           "set_background_color",
                           "set_badge_count",
                           "set_badge_label",
                           "set_closable",
                           "set_content_protected",
                           "set_cursor_grab",
                           "set_cursor_icon",
                           "set_cursor_position",
                           "set_cursor_visible",
                           "set_decorations",
                           "set_effects",
                           "set_enabled",
                           "set_focus",
                           "set_focusable",
                           "set_fullscreen",
                           "set_icon",
                           "set_ignore_cursor_events",
                           "set_max_size",
                           "set_maximizable",
                           "set_min_size",
                           "set_minimizable",
                           "set_overlay_icon",
                           "set_position",
                           "set_progress_bar",
                           "set_resizable",
                           "set_shadow",
                           "set_simple_fullscreen",
                           "set_size",
                           "set_size_constraints",
                           "set_skip_taskbar",
                           "set_theme",
                           "set_title",
                           "set_title_bar_style",
                           "set_visible_on_all_workspaces",
                           "show",
                           "start_dragging",
                           "start_resize_dragging",
                           "theme",
                           "title",
                           "toggle_maximize",
                           "unmaximize",
                           "unminimize"},
                          {"get_all_windows",    "scale_factor",
                           "inner_position",     "outer_position",
                           "inner_size",         "outer_size",
                           "is_fullscreen",      "is_minimized",
                           "is_maximized",       "is_focused",
                           "is_decorated",       "is_resizable",
                           "is_maximizable",     "is_minimizable",
                           "is_closable",        "is_visible",
                           "is_enabled",         "title",
                           "current_monitor",    "primary_monitor",
                           "monitor_from_point", "available_monitors",
                           "cursor_position",    "theme",
                           "is_always_on_top",   "activity_name",
                           "scene_identifier",   "internal_toggle_maximize"});
}

// ---- fs ----

Json path_entry(std::string pattern) { return Json{{"path", std::move(pattern)}}; }

// Casting each char to unsigned char before std::toupper keeps the argument in its defined range
// for bytes above 127.
std::string upper(std::string s) {
  // For example "appconfig" becomes "APPCONFIG", giving the scope path "$APPCONFIG".
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The default set names two permissions defined below and the set "deny-default" built at the end
// of this function, all within this same manifest.
AccessManifest fs_manifest() {
  AccessManifest m;
  m.defaultSet =
      make_set("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});

  // Command permissions; two allow- permissions name more than their command.
  const Names commands = {"copy_file",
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
                          "size",
                          "start_accessing_security_scoped_resource",
                          "stat",
                          "stop_accessing_security_scoped_resource",
                          "truncate",
                          "unwatch",
                          "watch",
                          "write",
                          "write_file",
                          "write_text_file"};
  // 27 commands give 54 permissions, each pair following the same naming as command_manifest.
  for (const auto& c : commands) {
    Names allowed = {c};
    // Only the allow- side widens: granting this command also grants its follow-up command, while
    // the matching deny- permission still names read_text_file_lines alone.
    if (c == "read_text_file_lines") allowed = {"read_text_file_lines", "read_text_file_lines_next"};
    // Allowing write_file also allows open and write, but denying it denies write_file only.
    if (c == "write_file") allowed = {"write_file", "open", "write"};
    add(m, allowing("allow-" + okno::permission_suffix(c), std::move(allowed)));
    add(m, denying("deny-" + okno::permission_suffix(c), {c}));
  }

  // Command groups.
  add(m, allowing("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                               "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "lstat",
                               "fstat", "exists", "watch", "unwatch"}));
  // The groups overlap: read-dirs is a subset of read-all, and read-files is read-all without
  // read_dir, watch and unwatch.
  add(m, allowing("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}));
  add(m, allowing("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                 "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}));
  // read-meta is the only group with size; read-all does not grant it.
  add(m, allowing("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  // write-files differs from write-all only by leaving out mkdir.
  add(m, allowing("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate",
                                "write", "write_file", "write_text_file"}));
  add(m, allowing("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                                  "write_file", "write_text_file"}));

  // The application-directory permissions end with the identifier of a scope
  // permission, held as written; expansion reads it as that scope's reference.
  add(m, allowing("create-app-specific-dirs", {"mkdir", "scope-app-index"}));
  // These two form the fs default set together with deny-default; their final members refer to
  // scopes created in the loop below.
  add(m, allowing("read-app-specific-dirs-recursive",
                  {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                   "read_text_file_lines_next", "exists", "scope-app-recursive"}));

  // Permissions that carry nothing.
  for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) add(m, named(id));

  // Directory scopes: for each word the folder, the folder and its entries,
  // the folder and everything below; "app" gathers the application's five.
  const Names words = {"appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
                       "cache",    "config",    "data",    "desktop",      "document", "download",
                       "exe",      "font",      "home",    "localdata",    "log",      "picture",
                       "public",   "resource",  "runtime", "temp",         "template", "video"};
  // A subset of words in its own order; scope-app lists the five folders in this order.
  const Names appWords = {"appconfig", "appdata", "applocaldata", "appcache", "applog"};
  // Describes one scope variant: the identifier suffix and the path tail appended to each folder.
  struct Suffix {
    const char* id;
    const char* tail;  // nullptr: the folder alone
  };
  const Suffix suffixes[] = {{"", "/*"}, {"-index", nullptr}, {"-recursive", "/**"}};
  // Per word, the bare folder comes first and the tailed pattern second, so scope-app-recursive
  // holds 10 entries in appWords order.
  auto entries = [](const Names& ws, const Suffix& s) {
    std::vector<Json> out;
    for (const auto& w : ws) {
      out.push_back(path_entry("$" + upper(w)));
      if (s.tail != nullptr) out.push_back(path_entry("$" + upper(w) + s.tail));
    }
    return out;
  };
  // Three suffixes times (24 words plus "app") give 75 scope permissions.
  for (const auto& s : suffixes) {
    for (const auto& w : words) {
      Permission p = named("scope-" + w + s.id);
      p.scope.allow = entries({w}, s);
      add(m, std::move(p));
    }
    // With the empty suffix this yields plain "scope-app", distinct from the empty permission
    // "scope" added above.
    Permission app = named(std::string("scope-app") + s.id);
    app.scope.allow = entries(appWords, s);
    add(m, std::move(app));
  }

  // Sets pairing a command group with a scope, for every word and "app".
  Names all = words;
  // "app" joins only this list, so the pairing sets below cover the combined app scopes as well as
  // each folder.
  all.push_back("app");
  for (const auto& w : all) {
    add(m, make_set("allow-" + w + "-read", {"read-all", "scope-" + w}));
    add(m, make_set("allow-" + w + "-read-recursive", {"read-all", "scope-" + w + "-recursive"}));
    add(m, make_set("allow-" + w + "-write", {"write-all", "scope-" + w}));
    add(m, make_set("allow-" + w + "-write-recursive", {"write-all", "scope-" + w + "-recursive"}));
    // The meta sets use the -index scope, the folder alone, while the read and write sets use the
    // folder plus its entries.
    add(m, make_set("allow-" + w + "-meta", {"read-meta", "scope-" + w + "-index"}));
    add(m, make_set("allow-" + w + "-meta-recursive", {"read-meta", "scope-" + w + "-recursive"}));
  }
  // The default set at the top of the function refers to this set, so it must be added under
  // exactly this identifier.
  add(m, make_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));
  return m;
}

}  // namespace

// Keys are the 13 names that capability permissions are prefixed with, such as "sql" in
// "sql:allow-execute".
okno::ManifestMap build_manifests() {
  okno::ManifestMap map;
  map.emplace("core", core_manifest());
  map.emplace("core:app", app_manifest());
  // The defaults list is a reordering of the commands, so every event command is in the default
  // set.
  map.emplace("core:event", command_manifest({"emit", "emit_to", "listen", "unlisten"},
                                             {"listen", "unlisten", "emit", "emit_to"}));
  map.emplace("core:image", command_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                             {"new", "from_bytes", "from_path", "rgba", "size"}));
  map.emplace("core:menu", menu_manifest());
  map.emplace("core:path", command_manifest({"basename", "dirname", "extname", "is_absolute", "join",
                                             "normalize", "resolve", "resolve_directory"},
                                            {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                             "extname", "basename", "is_absolute"}));
  // The resources manifest has one command, close; the sql manifest below also has a close, kept
  // apart by its manifest key.
  map.emplace("core:resources", command_manifest({"close"}, {"close"}));
  map.emplace("core:tray", tray_manifest());
  map.emplace("core:webview", webview_manifest());
  map.emplace("core:window", window_manifest());
  map.emplace("fs", fs_manifest());
  map.emplace("log", command_manifest({"log"}, {"log"}));
  // execute is left out of the default set, which is why the capability grants "sql:allow-execute"
  // next to "sql:default".
  map.emplace("sql", command_manifest({"close", "execute", "load", "select"}, {"close", "load", "select"}));
  return map;
}

}  // namespace tikora
