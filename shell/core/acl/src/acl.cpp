/*
 * Builds access rules from manifests and capabilities, then answers each command call against
 * them. Expander walks one permission reference through sets and permissions, turning command
 * names into full names and collecting scopes. resolve_capabilities runs it for every reference of
 * every capability, compiles each capability's window and web-view globs once, and numbers each
 * scoped grant. AccessChecker then owns the resolved maps. resolve_access refuses denied or
 * ungranted commands and keeps the grant entries whose origin and labels match, and the scope
 * getters hand out copies of the stored lists.
 */
#include "okno/acl.hpp"

#include <algorithm>
#include <set>

#include "okno/text.hpp"

namespace okno {

// Only underscores change: "set_title" gives "set-title".
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Splits at the last colon, so "core:app:default" gives {"core:app", "default"}, and manifest
// names may themselves contain colons.
std::pair<std::string, std::string> split_permission_reference(std::string_view reference) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Only a leading "core:" is removed; "corefs" or "x:core:y" pass through unchanged.
std::string plugin_of_manifest(std::string_view manifest) {
  constexpr std::string_view core = "core:";
  if (manifest.substr(0, core.size()) == core) return std::string(manifest.substr(core.size()));
  return std::string(manifest);
}

// ---- glob patterns ----

Result<GlobPattern> compile_glob_pattern(std::string pattern) {
  // Only character classes are checked here, since "*" and "?" cannot be malformed.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    std::size_t n = glob_class_length(pattern, i);
    if (n == std::string_view::npos) return Failure{"unclosed character class in glob pattern: " + pattern};
    // With the loop's ++i, the next character checked is n past the "[", so characters within that
    // span are not checked again as class openers.
    i += n - 1;
  }
  return GlobPattern(std::move(pattern));
}

bool GlobPattern::matches(std::string_view s) const { return glob_match(text_, s, {.classes = true}); }

// A local grant admits only local pages. A remote grant needs a URL pattern that matches, so a
// remote grant without a pattern admits nothing.
bool OriginGrant::matches(const Origin& origin) const {
  if (kind == Kind::Local) return origin.kind == Origin::Kind::Local;
  return origin.kind == Origin::Kind::Remote && urlPattern && urlPattern->matches(origin.url);
}

// ---- expansion ----

namespace {

// Command names are taken to have no hyphen, so any entry containing one is read as a permission
// identifier of the same manifest.
bool is_permission_identifier(std::string_view s) { return s.find('-') != std::string_view::npos; }

void append(std::vector<ScopeEntry>& to, const std::optional<std::vector<ScopeEntry>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

struct Expander {
  const ManifestMap& manifests;
  ExpandedGrant out;
  // Only the current path is kept, pushed on entry and popped on success. A permission reached
  // twice through separate sets is therefore expanded twice, and only a repeat on the path counts
  // as a cycle.
  std::vector<std::string> stack;  // "manifest:identifier" being expanded

  static Failure<std::string> unknown(std::string_view manifest, std::string_view id) {
    return Failure{"unknown permission " + std::string(manifest) + ":" + std::string(id)};
  }

  Result<void> expand(const std::string& manifestName, const std::string& id) {
    auto m = manifests.find(manifestName);
    if (m == manifests.end()) return unknown(manifestName, id);
    const AccessManifest& manifest = m->second;
    std::string key = manifestName + ":" + id;
    if (std::find(stack.begin(), stack.end(), key) != stack.end())
      return Failure{"permission set cycle at " + key};
    stack.push_back(key);
    Result<void> done;
    // "default" is tested first, so it always means the manifest's default set. After that, a
    // permission wins over a set with the same identifier.
    if (id == "default") {
      if (!manifest.defaultSet) return unknown(manifestName, id);
      done = members(manifestName, manifest.defaultSet->members);
    } else if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
      done = permission(manifestName, manifest, p->second);
    } else if (auto s = manifest.permissionSets.find(id); s != manifest.permissionSets.end()) {
      done = members(manifestName, s->second.members);
    } else {
      return unknown(manifestName, id);
    }
    stack.pop_back();
    return done;
  }

  Result<void> members(const std::string& manifestName, const std::vector<std::string>& list) {
    for (const auto& member : list) {
      Result<void> done;
      // A bare member names an entry of the same manifest; a qualified one is split at its last
      // colon, like a top-level reference.
      if (member.find(':') == std::string::npos) {
        done = expand(manifestName, member);
      } else {
        auto [m, i] = split_permission_reference(member);
        done = expand(m, i);
      }
      // Expansion stops at the first failing member; callers discard the partial grant along with
      // the failure.
      if (!done.ok()) return done;
    }
    return {};
  }

  Result<void> permission(const std::string& manifestName, const AccessManifest& manifest,
                          const Permission& p) {
    // Full names use the plugin name: manifest "core:app" with command "set_title" gives
    // "plugin:app|set_title".
    const std::string plugin = plugin_of_manifest(manifestName);
    ScopeLists scope;
    append(scope.allow, p.scope.allow);
    append(scope.deny, p.scope.deny);
    std::vector<std::string> allow, deny;
    // A command name, or a reference to the scope of another permission of
    // this manifest.
    auto sort_entry = [&](const std::string& entry, std::vector<std::string>& commands) -> Result<void> {
      if (!is_permission_identifier(entry)) {
        commands.push_back("plugin:" + plugin + "|" + entry);
        return {};
      }
      auto ref = manifest.permissions.find(entry);
      if (ref == manifest.permissions.end()) return unknown(manifestName, entry);
      // Only the referenced permission's own scope is merged, not anything its commands reference.
      // A reference in the deny list adds to the same merged scope.
      append(scope.allow, ref->second.scope.allow);
      append(scope.deny, ref->second.scope.deny);
      return {};
    };
    for (const auto& c : p.commands.allow)
      if (auto sorted = sort_entry(c, allow); !sorted.ok()) return sorted;
    for (const auto& c : p.commands.deny)
      if (auto sorted = sort_entry(c, deny); !sorted.ok()) return sorted;
    const bool hasScope = !scope.allow.empty() || !scope.deny.empty();
    // A permission with a scope but no commands adds to its plugin's global scope; one with
    // neither grants nothing.
    if (allow.empty() && deny.empty()) {
      if (hasScope) {
        auto& g = out.globalScopes[plugin];
        g.allow.insert(g.allow.end(), scope.allow.begin(), scope.allow.end());
        g.deny.insert(g.deny.end(), scope.deny.begin(), scope.deny.end());
      }
      return {};
    }
    // Each allowed command gets its own copy of the whole merged scope; denied commands carry
    // none.
    for (auto& name : allow)
      out.allowed.push_back({std::move(name), hasScope ? std::optional(scope) : std::nullopt});
    for (auto& name : deny) out.denied.push_back(std::move(name));
    return {};
  }
};

// Appends the compiled patterns to out; fails at the first that does not compile.
Result<void> compile_all(const std::vector<std::string>& patterns, std::vector<GlobPattern>& out) {
  for (const auto& text : patterns) {
    auto pattern = compile_glob_pattern(text);
    // Patterns appended before the failure stay in out; the caller discards its partial entry on
    // failure.
    if (!pattern.ok()) return Failure{pattern.error()};
    out.push_back(std::move(pattern).value());
  }
  return {};
}

}  // namespace

Result<ExpandedGrant> expand_permission(const ManifestMap& manifests, std::string_view reference) {
  Expander e{manifests, {}, {}};
  auto [m, i] = split_permission_reference(reference);
  // Only the error text is passed on; the partial grant is dropped.
  if (auto done = e.expand(m, i); !done.ok()) return Failure{done.error()};
  return std::move(e.out);
}

Result<ResolvedAccess> resolve_capabilities(const ManifestMap& manifests,
                                            const std::vector<CapabilitySet>& capabilities) {
  ResolvedAccess r;
  // Ids start at 1 and keep growing across all capabilities, so no two scoped grants share an id.
  std::uint64_t nextScopeId = 1;
  for (const auto& cap : capabilities) {
    AllowedCommand base;
    if (auto done = compile_all(cap.windows, base.windowPatterns); !done.ok()) return Failure{done.error()};
    if (auto done = compile_all(cap.webviews, base.webviewPatterns); !done.ok()) return Failure{done.error()};
    base.origin = cap.origin;
    // The seen sets are per capability, so a command granted by two capabilities gets one entry
    // from each, each carrying its own patterns and origin.
    std::set<std::pair<std::string, std::optional<std::uint64_t>>> seenAllowed;
    std::set<std::string> seenDenied;
    for (const auto& reference : cap.permissions) {
      auto expanded = expand_permission(manifests, reference);
      if (!expanded.ok()) return Failure{expanded.error()};
      ExpandedGrant& g = *expanded;
      for (auto& c : g.allowed) {
        std::optional<std::uint64_t> id;
        if (c.scope) {
          // The id is drawn before the duplicate check, so a scoped grant always forms a new pair
          // and is never dropped; only unscoped repeats within one capability are skipped. Two
          // references granting "plugin:fs|read_file" without a scope yield one entry; with scopes
          // they yield two, with ids such as 1 and 2.
          id = nextScopeId++;
          r.commandScopes.emplace(*id, std::move(*c.scope));
        }
        if (!seenAllowed.insert({c.fullName, id}).second) continue;
        AllowedCommand entry = base;
        entry.scopeId = id;
        r.allowedCommands[c.fullName].push_back(std::move(entry));
      }
      for (auto& name : g.denied) {
        if (seenDenied.insert(name).second) r.deniedCommands[name].push_back(base);
      }
      // Global scopes are appended across all capabilities with no window or origin attached, and
      // repeated grants repeat their entries.
      for (auto& [plugin, scope] : g.globalScopes) {
        auto& dst = r.globalScopes[plugin];
        dst.allow.insert(dst.allow.end(), scope.allow.begin(), scope.allow.end());
        dst.deny.insert(dst.deny.end(), scope.deny.begin(), scope.deny.end());
      }
    }
  }
  return r;
}

// ---- checker ----

AccessChecker::AccessChecker(ManifestMap manifests, ResolvedAccess resolved)
    : manifests_(std::move(manifests)),
      allowed_(std::move(resolved.allowedCommands)),
      denied_(std::move(resolved.deniedCommands)),
      commandScopes_(std::move(resolved.commandScopes)),  // std::map: already in scope-id order
      globalScopes_(std::move(resolved.globalScopes)),
      hasApplicationManifest_(resolved.hasApplicationManifest) {}

std::unique_ptr<AccessChecker> build_access_checker(ManifestMap manifests, ResolvedAccess resolved) {
  return std::make_unique<AccessChecker>(std::move(manifests), std::move(resolved));
}

std::optional<std::vector<AllowedCommand>> AccessChecker::resolve_access(std::string_view command,
                                                                         std::string_view window,
                                                                         std::string_view webview,
                                                                         const Origin& origin) const {
  const std::string key(command);
  // A deny entry from any capability refuses the command outright, whatever the caller's window,
  // web view or origin.
  if (denied_.contains(key)) return std::nullopt;
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<AllowedCommand> out;
  for (const auto& entry : it->second) {
    if (!entry.origin.matches(origin)) continue;
    auto hit = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const GlobPattern& g) { return g.matches(label); });
    };
    // An entry matches when its origin matches and either its web-view or its window patterns
    // match. An entry with no patterns on either side never matches.
    if (hit(entry.webviewPatterns, webview) || hit(entry.windowPatterns, window)) out.push_back(entry);
  }
  // A granted command with no entry matching this caller is refused the same way as an ungranted
  // one.
  if (out.empty()) return std::nullopt;
  return out;
}

ScopeLists AccessChecker::global_scope(std::string_view plugin) const {
  auto it = globalScopes_.find(std::string(plugin));
  // Returns a copy, so callers may change it without touching the stored scope.
  return it == globalScopes_.end() ? ScopeLists{} : it->second;
}

ScopeLists AccessChecker::command_scope(std::uint64_t id) const {
  auto it = commandScopes_.find(id);
  return it == commandScopes_.end() ? ScopeLists{} : it->second;
}

// The std::set sorts and removes duplicates: entries with ids 3, 1, 3 plus one unscoped entry give
// {1, 3}.
std::vector<std::uint64_t> command_scope_ids(const std::vector<AllowedCommand>& entries) {
  std::set<std::uint64_t> ids;
  for (const auto& e : entries)
    if (e.scopeId) ids.insert(*e.scopeId);
  return {ids.begin(), ids.end()};
}

}  // namespace okno
