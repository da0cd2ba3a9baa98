/*
 * Decides which absolute paths the fs commands may touch. decode_fs_scope_entry turns each allow
 * or deny entry into a pattern: an optional base directory plus glob components. FsScope::admitted
 * first resolves the requested path with resolve_path_for_scope. It then takes each scope's
 * decoded patterns from a cache kept under mu_, and finds each pattern's folder afresh through
 * find_scope_folder. It checks every deny pattern before any allow pattern. pattern_matches lays
 * the tail after either the named or the link-resolved folder. scope_file_folders reuses the same
 * decoding to list the literal folders the allow list reaches into.
 */
#include "fs/scope.hpp"

#include <algorithm>
#include <deque>

#include "okno/text.hpp"

namespace okno::plugins {
namespace fs = std::filesystem;

namespace {

// One row of the variable table: the exact text of a scope variable and the base directory it
// stands for.
struct Variable {
  std::string_view name;
  BaseDir dir;
};

// Searched in order with exact, case-sensitive comparison, so "$appconfig" is unknown; "$LOG" and
// "$APPLOG" both map to AppLog.
constexpr Variable kVariables[] = {
    {"$APPCACHE", BaseDir::AppCache}, {"$APPCONFIG", BaseDir::AppConfig},
    {"$APPDATA", BaseDir::AppData},   {"$APPLOCALDATA", BaseDir::AppLocalData},
    {"$APPLOG", BaseDir::AppLog},     {"$AUDIO", BaseDir::Audio},
    {"$CACHE", BaseDir::Cache},       {"$CONFIG", BaseDir::Config},
    {"$DATA", BaseDir::Data},         {"$DESKTOP", BaseDir::Desktop},
    {"$DOCUMENT", BaseDir::Document}, {"$DOWNLOAD", BaseDir::Download},
    {"$EXE", BaseDir::Executable},    {"$FONT", BaseDir::Font},
    {"$HOME", BaseDir::Home},         {"$LOCALDATA", BaseDir::LocalData},
    {"$LOG", BaseDir::AppLog},        {"$PICTURE", BaseDir::Picture},
    {"$PUBLIC", BaseDir::Public},     {"$RESOURCE", BaseDir::Resource},
    {"$RUNTIME", BaseDir::Runtime},   {"$TEMP", BaseDir::Temp},
    {"$TEMPLATE", BaseDir::Template}, {"$VIDEO", BaseDir::Video},
};

// Glob within one component: "*" any run, "?" one character, the rest
// literal, ASCII case ignored.
bool component_matches(std::string_view p, std::string_view s) {
  return glob_match(p, s, {.ignoreAsciiCase = true});
}

// Matches tail from ti against path from pi by recursion. "**" tries every split point k from pi
// to the end, so it may also cover zero components. Example: tail {"**","*.txt"} on {"a","b.txt"}:
// k=0 fails on "a", k=1 matches "b.txt" and both ends are reached. An empty tail matches only when
// the path ends exactly at the folder.
bool tail_matches(const std::vector<std::string>& tail, std::size_t ti, const std::vector<std::string>& path,
                  std::size_t pi) {
  if (ti == tail.size()) return pi == path.size();
  if (tail[ti] == "**") {
    for (std::size_t k = pi; k <= path.size(); ++k)
      if (tail_matches(tail, ti + 1, path, k)) return true;
    return false;
  }
  return pi < path.size() && component_matches(tail[ti], path[pi]) &&
         tail_matches(tail, ti + 1, path, pi + 1);
}

// Components of an absolute path without the root; empty and "." dropped.
std::vector<std::string> components(const fs::path& p) {
  // relative_path drops the root, and a trailing separator's empty component is skipped, so
  // "/a/b/" gives {"a","b"}.
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

// Splits on '/' and skips empty pieces; the loop runs while start <= size so the piece after the
// last slash is kept. "/a//b/" gives {"a","b"} and "" gives an empty vector.
std::vector<std::string> split_tail(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Whether path starts with the folder base. Components that differ only in
// ASCII case count only where the file system takes them for the same folder
// (a case-insensitive one); on a case-sensitive one they name another folder.
bool prefix_matches(const std::vector<std::string>& base, const std::vector<std::string>& path) {
  // A case-only difference is accepted only if the file system says both spellings are the same
  // folder. Example: base {"home","u","org.x"} against {"home","u","ORG.x","f"} asks
  // equivalent("/home/u/org.x","/home/u/ORG.x"). Any error there, such as a missing folder, counts
  // as no match.
  if (path.size() < base.size()) return false;
  bool exact = true;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] == path[i]) continue;
    if (!equal_ignoring_ascii_case(base[i], path[i])) return false;
    exact = false;
  }
  // Exact matches never query the file system.
  if (exact) return true;
  fs::path folder = "/", asked = "/";
  for (std::size_t i = 0; i < base.size(); ++i) {
    folder /= base[i];
    asked /= path[i];
  }
  std::error_code ec;
  return fs::equivalent(folder, asked, ec) && !ec;
}

}  // namespace

// Linear search of kVariables; an unknown name gives nothing.
std::optional<BaseDir> scope_variable_dir(std::string_view variable) {
  for (const auto& v : kVariables)
    if (v.name == variable) return v.dir;
  return std::nullopt;
}

std::optional<fs::path> resolve_path_for_scope(const fs::path& absolute) {
  if (!absolute.is_absolute()) return std::nullopt;
  // The system ends a path at its first NUL, so such a text names another
  // file than the one it spells ("cfg/..\0x" is "cfg/..").
  if (absolute.native().find('\0') != std::string::npos) return std::nullopt;
  // A queue so that a link's target components are walked before the rest of the path. Example:
  // "/a/l/../x" with l -> "/b/c" queues b, c, .., x from "/" and yields "/b/x", not "/a/x".
  std::deque<std::string> todo;
  for (const auto& c : absolute.relative_path()) todo.push_back(c.string());
  fs::path current = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // At "/" parent_path stays "/", so extra ".." cannot climb above the root.
      current = current.parent_path();
      continue;
    }
    fs::path next = current / c;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(next, ec)) && !ec) {
      // Counts links across the whole walk, not per component.
      if (++links > 40) return std::nullopt;  // a loop
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      std::vector<std::string> parts;
      for (const auto& t : target.relative_path()) parts.push_back(t.string());
      todo.insert(todo.begin(), parts.begin(), parts.end());
      // A relative target is walked from current, which is still the link's parent because next
      // was not taken.
      if (target.is_absolute()) current = "/";
      continue;
    }
    // Anything that is not a link, including a missing component, is appended as written.
    current = std::move(next);
  }
  return current;
}

// Accepts a {"path": string} object or a bare string; any other shape returns the default pattern
// with valid false.
FsPathPattern decode_fs_scope_entry(const ScopeEntry& entry) {
  FsPathPattern p;
  const Json* path = nullptr;
  if (entry.is_object() && entry.contains("path")) path = &entry["path"];
  else if (entry.is_string()) path = &entry;
  if (path == nullptr || !path->is_string()) return p;
  p.written = path->get<std::string>();
  std::string_view text = p.written;

  if (!text.empty() && text.front() == '$') {
    std::size_t end = text.find('/');
    if (end == std::string_view::npos) end = text.size();
    p.dir = scope_variable_dir(text.substr(0, end));
    if (!p.dir) return p;
    text.remove_prefix(end);
  } else if (text.empty() || text.front() != '/') {
    return p;  // relative patterns name nothing
  }
  // After a variable, text is empty or starts with '/', so a bare "$APPCONFIG" yields an empty
  // tail, which matches only the folder itself. A text starting with '/' keeps dir empty and
  // starts at the root.
  p.tail = split_tail(text);
  for (const auto& t : p.tail)
    if (t == "." || t == "..") return p;
  p.valid = true;
  return p;
}

// Without dir the folder is "/". A resolved base must be absolute. named is the lexically
// normalised base and canonical is that base with links resolved. The result is nothing when the
// folder cannot be resolved.
std::optional<ScopeFolder> find_scope_folder(std::optional<BaseDir> dir, std::string_view identifier) {
  fs::path base = "/";
  if (dir) {
    auto folder = resolve_base_dir(*dir, identifier);
    if (!folder || !folder->is_absolute()) return std::nullopt;
    base = *folder;
  }
  auto canonical = resolve_path_for_scope(base);
  if (!canonical) return std::nullopt;
  return ScopeFolder{components(base.lexically_normal()), components(*canonical)};
}

// Tries the named folder, then the canonical one, as the prefix; the tail is matched only on the
// components after that prefix.
bool pattern_matches(const FsPathPattern& pattern, const ScopeFolder& folder, const fs::path& resolved) {
  if (!pattern.valid) return false;
  const std::vector<std::string> path = components(resolved);
  for (const auto* b : {&folder.named, &folder.canonical})
    if (prefix_matches(*b, path) && tail_matches(pattern.tail, 0, path, b->size())) return true;
  return false;
}

std::vector<fs::path> scope_file_folders(const ScopeLists& lists, std::string_view identifier) {
  std::vector<fs::path> out;
  for (const auto& entry : lists.allow) {
    const FsPathPattern p = decode_fs_scope_entry(entry);
    if (!p.valid || p.tail.empty()) continue;
    const auto folder = find_scope_folder(p.dir, identifier);
    if (!folder) continue;
    fs::path path = "/";
    for (const auto& c : folder->canonical) path /= c;
    bool literal = true;
    for (std::size_t i = 0; i + 1 < p.tail.size() && literal; ++i) {
      literal = p.tail[i].find_first_of("*?") == std::string::npos;
      path /= p.tail[i];
    }
    if (literal && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

// Invalid entries are kept too, so admitted can let an undecodable deny entry refuse everything.
FsScope::Decoded FsScope::decode(const ScopeLists& lists) {
  auto out = std::make_shared<Patterns>();
  for (const auto& e : lists.allow) out->allow.push_back(decode_fs_scope_entry(e));
  for (const auto& e : lists.deny) out->deny.push_back(decode_fs_scope_entry(e));
  return out;
}

// Resolves the path before taking the lock and returns nothing if that fails. Each command scope
// id and the global "fs" scope are decoded once, then reused from the cache. The shared pointers
// are copied out so that matching runs unlocked.
std::optional<fs::path> FsScope::admitted(const PluginHost& host, const CommandCall& call,
                                          const fs::path& absolute) const {
  if (host.scopes == nullptr) return std::nullopt;
  auto resolved = resolve_path_for_scope(absolute);
  if (!resolved) return std::nullopt;
  std::vector<Decoded> scopes;
  {
    MutexLock lock(mu_);
    for (std::uint64_t id : call.scopeIds) {
      Decoded& d = commands_[id];
      if (!d) d = decode(host.scopes->command_scope(id));
      scopes.push_back(d);
    }
    if (!global_) global_ = decode(host.scopes->global_scope("fs"));
    scopes.push_back(global_);
  }
  // The folders as they are for this judgement, each found once for it.
  std::map<std::optional<BaseDir>, std::optional<ScopeFolder>> folders;
  // Looks up each base directory at most once per judgement, however many patterns share it. The
  // returned reference stays valid because std::map nodes do not move on insert.
  const auto folder_of = [&](const FsPathPattern& p) -> const std::optional<ScopeFolder>& {
    auto it = folders.find(p.dir);
    if (it == folders.end()) it = folders.emplace(p.dir, find_scope_folder(p.dir, host.identifier)).first;
    return it->second;
  };
  // A pattern whose folder cannot be found now allows nothing and denies everything.
  const auto matches = [&](const FsPathPattern& p) {
    if (!p.valid) return false;
    const auto& folder = folder_of(p);
    return folder && pattern_matches(p, *folder, *resolved);
  };
  // Every deny list of every scope is checked before any allow list. An invalid deny pattern, or
  // one whose folder is missing, refuses the path.
  for (const auto& s : scopes)
    for (const auto& p : s->deny)
      if (!p.valid || !folder_of(p) || matches(p)) return std::nullopt;
  // The first matching allow pattern admits the path and returns the resolved path, not the path
  // as asked.
  for (const auto& s : scopes)
    for (const auto& p : s->allow)
      if (matches(p)) return resolved;
  return std::nullopt;
}

std::string forbidden_path_text(const fs::path& absolute) { return "forbidden path: " + absolute.string(); }

}  // namespace okno::plugins
