#pragma once
// The file-system path scope: which absolute paths the fs commands may touch.
//
// Scope entries are {"path": pattern} maps whose pattern starts with a scope
// variable ("$APPCONFIG", "$APPCONFIG/*", "$APPCONFIG/**"). The variable is
// replaced by its base directory and the pattern is held as written and in
// canonical form. Matching ignores ASCII case (in the pattern's folder only
// where the file system does too: on a case-sensitive one "ORG.Tikora.APP" is
// another folder than "org.tikora.app"); "*" and "?" stay inside one
// path component (a leading "." needs no literal "."); "**" spans any number
// of components. The requested path is compared with ".", ".." and every
// symbolic link resolved, so a link is judged by where it points. Deny
// patterns win over allow patterns; an entry that cannot be decoded allows
// nothing and, as a deny entry, denies everything.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/basedir.hpp"
#include "okno/ipc.hpp"
#include "okno/mutex.hpp"

namespace okno {

// Base directory of a scope variable ("$APPCONFIG" -> AppConfig), nothing for
// an unknown one. "$LOG" names the same folder as "$APPLOG".
std::optional<BaseDir> scope_variable_dir(std::string_view variable);

// One decoded path pattern of the fs scope.
struct FsPathPattern {
  std::string written;                     // the pattern text of the entry
  bool valid = false;                      // false: not decodable (see above)
  std::vector<std::string> base;           // folder components, as resolved
  std::vector<std::string> canonicalBase;  // the same folder, links resolved
  std::vector<std::string> tail;           // glob components after the folder
  bool matches(const std::filesystem::path& resolved) const;
};

// Decodes one ScopeEntry, resolving its variable for the application identifier.
FsPathPattern decode_fs_scope_entry(const ScopeEntry& entry, std::string_view identifier);

// The absolute path with ".", ".." and symbolic links (dangling ones too)
// resolved; missing components are kept as written. Nothing for a relative
// path, a path holding a NUL character or a link loop.
std::optional<std::filesystem::path> resolve_path_for_scope(const std::filesystem::path& absolute);

// The path scope of the fs commands: the scopes granted to "fs", each decoded
// on first use (for the host's identifier) and kept. Thread-safe.
class FsScope {
 public:
  FsScope() = default;
  FsScope(const FsScope&) = delete;
  FsScope& operator=(const FsScope&) = delete;

  // Whether the fs command of call may touch absolute: the deny and allow
  // lists of the call's command scopes and of the global scope of "fs", read
  // through host.scopes. When admitted, the resolved path that was judged:
  // the one place a command may then open, without following links. Nothing
  // when refused or when the host has no scopes.
  std::optional<std::filesystem::path> admitted(const PluginHost& host, const CommandCall& call,
                                                const std::filesystem::path& absolute) const
      OKNO_EXCLUDES(mu_);
  bool admits(const PluginHost& host, const CommandCall& call, const std::filesystem::path& absolute) const {
    return admitted(host, call, absolute).has_value();
  }

 private:
  struct Patterns {
    std::vector<FsPathPattern> allow;
    std::vector<FsPathPattern> deny;
  };
  using Decoded = std::shared_ptr<const Patterns>;
  static Decoded decode(const ScopeLists& lists, std::string_view identifier);

  // The decoded scopes of the access checker's grants, cached.
  mutable Mutex mu_;
  mutable Decoded global_ OKNO_GUARDED_BY(mu_);
  mutable std::map<std::uint64_t, Decoded> commands_ OKNO_GUARDED_BY(mu_);
};

// The refusal for a path outside the scope: "forbidden path: {absolute}".
std::string forbidden_path_text(const std::filesystem::path& absolute);

}  // namespace okno
