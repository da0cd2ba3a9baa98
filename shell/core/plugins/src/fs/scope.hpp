#pragma once
// The file-system path scope: which absolute paths the fs commands may touch.
//
// Scope entries are {"path": pattern} maps whose pattern starts with a scope
// variable ("$APPCONFIG", "$APPCONFIG/*", "$APPCONFIG/**"). Each time a path
// is judged, the variable is replaced by its base directory as that folder
// is then, both as named and with its links resolved: a folder swapped for a
// link, or a link for a folder, is judged as it now is. Matching ignores
// ASCII case (in the pattern's folder only where the file system does too:
// on a case-sensitive one "ORG.Tikora.APP" is another folder than
// "org.tikora.app"); "*" and "?" stay inside one path component (a leading
// "." needs no literal "."); "**" spans any number of components. The
// requested path is compared with ".", ".." and every symbolic link resolved,
// so a link is judged by where it points. Deny patterns win over allow
// patterns; an entry that cannot be decoded allows nothing and, as a deny
// entry, denies everything.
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

namespace okno::plugins {

// Base directory of a scope variable ("$APPCONFIG" -> AppConfig), nothing for
// an unknown one. "$LOG" names the same folder as "$APPLOG".
std::optional<BaseDir> scope_variable_dir(std::string_view variable);

// One decoded path pattern of the fs scope: the folder it starts from and
// the glob components after it.
struct FsPathPattern {
  std::string written;            // the pattern text of the entry
  bool valid = false;             // false: not decodable (see above)
  std::optional<BaseDir> dir;     // the scope variable's folder; nothing: "/"
  std::vector<std::string> tail;  // glob components after the folder
};

// Decodes one ScopeEntry. Its folder is found only when a path is judged.
FsPathPattern decode_fs_scope_entry(const ScopeEntry& entry);

// The folder a pattern starts from, as it is now: its components as the base
// directory resolver names it, and the same with links resolved.
struct ScopeFolder {
  std::vector<std::string> named;
  std::vector<std::string> canonical;
};

// The folder of dir ("/" for none) for the application identifier; nothing
// when this system has no such folder or its links loop.
std::optional<ScopeFolder> find_scope_folder(std::optional<BaseDir> dir, std::string_view identifier);

// Whether resolved (see resolve_path_for_scope) matches the pattern laid on folder.
bool pattern_matches(const FsPathPattern& pattern, const ScopeFolder& folder,
                     const std::filesystem::path& resolved);

// The absolute path with ".", ".." and symbolic links (dangling ones too)
// resolved; missing components are kept as written. Nothing for a relative
// path, a path holding a NUL character or a link loop.
std::optional<std::filesystem::path> resolve_path_for_scope(const std::filesystem::path& absolute);

// The folders in which the allow list of lists admits files, as they are
// now (links resolved): for each pattern, its folder joined with the
// components before its last, when none of those is a glob.
std::vector<std::filesystem::path> scope_file_folders(const ScopeLists& lists, std::string_view identifier);

// The path scope of the fs commands: the scopes granted to "fs", each decoded
// on first use and kept; the folders of their variables are found afresh at
// each judgement, never kept. Thread-safe.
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
  static Decoded decode(const ScopeLists& lists);

  // The decoded scopes of the access checker's grants, cached.
  mutable Mutex mu_;
  mutable Decoded global_ OKNO_GUARDED_BY(mu_);
  mutable std::map<std::uint64_t, Decoded> commands_ OKNO_GUARDED_BY(mu_);
};

// The refusal for a path outside the scope: "forbidden path: {absolute}".
std::string forbidden_path_text(const std::filesystem::path& absolute);

}  // namespace okno::plugins
