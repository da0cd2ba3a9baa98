#pragma once
// Access control: the manifest model, capability resolution and the access
// checker that decides every command call and serves the granted scopes to
// the plugins (as their GrantedScopes).
//
// Manifests and the resolved capability are built once at start-up and then
// only read, so every method of the checker is safe from any thread.
// Bad constants (unknown permission reference, unbalanced glob) fail the
// building functions with their text; nothing fails later.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "okno/ipc.hpp"
#include "okno/json.hpp"
#include "okno/result.hpp"

namespace okno {

struct CommandLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const CommandLists&) const = default;
};

struct PermissionScope {
  std::optional<std::vector<ScopeEntry>> allow;
  std::optional<std::vector<ScopeEntry>> deny;
  bool operator==(const PermissionScope&) const = default;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  CommandLists commands;
  PermissionScope scope;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::uint64_t version = 0;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // stored order, never sorted
  bool operator==(const PermissionSet&) const = default;
};

// Maps are ordered by byte order of their keys.
struct AccessManifest {
  std::optional<PermissionSet> defaultSet;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permissionSets;
  std::optional<Json> globalScopeSchema;
  bool operator==(const AccessManifest&) const = default;
};

// Manifest name ("core", "core:app", "fs", ...) to manifest.
using ManifestMap = std::map<std::string, AccessManifest>;

// "allow-set-title" for "set_title".
std::string permission_suffix(std::string_view command);
// Splits a permission reference at its last ":"; no ":" gives an empty manifest.
std::pair<std::string, std::string> split_permission_reference(std::string_view reference);
// Plugin name of a manifest: "core:app" -> "app", "fs" -> "fs".
std::string plugin_of_manifest(std::string_view manifest);

// A glob over labels or URLs: "*" any run, "?" one character, "[...]" a class
// ("[!...]" negated). Case-sensitive. Made by compile_glob_pattern.
class GlobPattern {
 public:
  const std::string& text() const { return text_; }
  bool matches(std::string_view subject) const;
  bool operator==(const GlobPattern& o) const { return text_ == o.text_; }

 private:
  friend Result<GlobPattern> compile_glob_pattern(std::string pattern);
  explicit GlobPattern(std::string pattern) : text_(std::move(pattern)) {}
  std::string text_;
};
// Fails with "unclosed character class in glob pattern: {pattern}".
Result<GlobPattern> compile_glob_pattern(std::string pattern);

// The origin of a calling page.
struct Origin {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url;  // remote pages only
  static Origin local() { return {}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// Where a grant applies: the application's own pages, or remote pages whose
// URL matches a pattern.
struct OriginGrant {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::optional<GlobPattern> urlPattern;  // remote only
  bool matches(const Origin& origin) const;
  bool operator==(const OriginGrant&) const = default;
};

struct AllowedCommand {
  std::optional<std::uint64_t> scopeId;
  std::vector<GlobPattern> windowPatterns;
  std::vector<GlobPattern> webviewPatterns;
  OriginGrant origin;
  bool operator==(const AllowedCommand&) const = default;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<AllowedCommand>> allowedCommands;
  std::map<std::string, std::vector<AllowedCommand>> deniedCommands;
  std::map<std::uint64_t, ScopeLists> commandScopes;
  std::map<std::string, ScopeLists> globalScopes;  // plugin name -> scope
  bool hasApplicationManifest = false;
};

struct CapabilitySet {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  OriginGrant origin;
  std::vector<std::string> permissions;  // permission references
};

// What one permission reference grants once expanded through the manifests.
struct ExpandedGrant {
  struct Command {
    std::string fullName;             // "plugin:fs|read_file"
    std::optional<ScopeLists> scope;  // a command scope, when the permission carries one
  };
  std::vector<Command> allowed;
  std::vector<std::string> denied;
  std::map<std::string, ScopeLists> globalScopes;  // plugin name -> added entries
};

// Expands a reference ("core:default", "fs:allow-appconfig-read") by the
// manifests: a set grants what its members grant; a permission contributes its
// commands (full names) and its scope. A permission's command entry that names
// a scope-carrying permission of the same manifest (a permission identifier,
// never a command name) is held as a reference to that permission's scope and
// becomes the command scope of the permission's commands. Fails with
// "unknown permission {manifest}:{identifier}" or "permission set cycle at
// {manifest}:{identifier}".
Result<ExpandedGrant> expand_permission(const ManifestMap& manifests, std::string_view reference);

// Resolves capabilities into the form the checker enforces. Each granted key
// gets one AllowedCommand per capability and command scope. Fails as
// expand_permission and compile_glob_pattern do.
Result<ResolvedAccess> resolve_capabilities(const ManifestMap& manifests,
                                            const std::vector<CapabilitySet>& capabilities);

// The command scopes named by grant entries: their scope ids, ascending,
// each once. This is what a call carries (CommandCall::scopeIds).
std::vector<std::uint64_t> command_scope_ids(const std::vector<AllowedCommand>& entries);

class AccessChecker final : public GrantedScopes {
 public:
  AccessChecker(ManifestMap manifests, ResolvedAccess resolved);
  AccessChecker(const AccessChecker&) = delete;
  AccessChecker& operator=(const AccessChecker&) = delete;

  // The matching grant entries of a call, in order, or nothing (refused).
  std::optional<std::vector<AllowedCommand>> resolve_access(std::string_view command, std::string_view window,
                                                            std::string_view webview,
                                                            const Origin& origin) const;

  // A plugin's global scope as stored (empty lists when it has none).
  ScopeLists global_scope(std::string_view plugin) const override;
  // One command scope as stored (empty lists for an unknown id).
  ScopeLists command_scope(std::uint64_t id) const override;

  const ManifestMap& manifests() const { return manifests_; }
  bool has_application_manifest() const { return hasApplicationManifest_; }

 private:
  ManifestMap manifests_;  // kept whole; no decision reads it
  std::map<std::string, std::vector<AllowedCommand>> allowed_;
  std::map<std::string, std::vector<AllowedCommand>> denied_;
  std::map<std::uint64_t, ScopeLists> commandScopes_;
  std::map<std::string, ScopeLists> globalScopes_;
  bool hasApplicationManifest_ = false;
};

// Takes both by value; cannot fail.
std::unique_ptr<AccessChecker> build_access_checker(ManifestMap manifests, ResolvedAccess resolved);

}  // namespace okno
