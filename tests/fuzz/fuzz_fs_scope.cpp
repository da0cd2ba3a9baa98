// Path admission of the fs commands against the application's real grant, on
// a real configuration directory under a private HOME:
//   config.toml, sub/deep.toml, links pointing inside (link-in, link-in-file)
//   and outside (link-out, link-out-file, link-up, dangling), plus folders
//   beside it (other-app, Org.Tikora.App: another folder on a case-sensitive
//   file system).
// Any path text is tried relative to the configuration directory and to its
// parent (an absolute text stands for itself). An admitted path must lie, as
// the file system resolves it (links followed, dangling ones too), at the
// configuration directory itself or directly inside it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "fs/scope.hpp"
#include "fuzz_support.hpp"
#include "okno/acl.hpp"
#include "tikora/access.hpp"

namespace {
namespace fs = std::filesystem;

struct Sandbox {
  fs::path config;      // as the base directory resolver names it
  fs::path realConfig;  // canonical
  std::unique_ptr<okno::AccessChecker> checker = tikora::make_access_checker().value();
  std::vector<std::uint64_t> scopeIds;
  okno::PluginHost host;
  okno::plugins::FsScope scope;

  Sandbox() {
    const fs::path home = fuzz::make_sandbox_home();
    const fs::path root = home.parent_path();
    config = home / ".config" / "org.tikora.app";
    fs::create_directories(config / "sub");
    fs::create_directories(root / "outside");
    fs::create_directories(home / ".config" / "other-app");
    fs::create_directories(home / ".config" / "Org.Tikora.App");
    std::ofstream(config / "config.toml") << "[sound]\nsound_id = \"alarm_beep\"\n";
    std::ofstream(config / "sub" / "deep.toml") << "x";
    std::ofstream(root / "outside" / "secret.txt") << "x";
    std::ofstream(home / ".config" / "other-app" / "file") << "x";
    std::ofstream(home / ".config" / "Org.Tikora.App" / "stolen.txt") << "x";
    fs::create_directory_symlink(root / "outside", config / "link-out");
    fs::create_symlink(root / "outside" / "secret.txt", config / "link-out-file");
    fs::create_directory_symlink("..", config / "link-up");
    fs::create_symlink(root / "outside" / "new.txt", config / "dangling");
    fs::create_directory_symlink("sub", config / "link-in");
    fs::create_symlink("config.toml", config / "link-in-file");
    realConfig = fs::canonical(config);

    auto entries = checker->resolve_access("plugin:fs|read_text_file", "main", "", okno::Origin::local());
    FUZZ_CHECK(entries.has_value(), "plugin:fs|read_text_file is granted");
    scopeIds = okno::command_scope_ids(*entries);
    host.scopes = checker.get();
    host.identifier = "org.tikora.app";
  }
};

// Where the file system takes an absolute path: existing parts by realpath(3),
// dangling links followed to their target, missing parts as written. Nothing
// for a path the system cannot resolve (a link loop). The text ends at the
// first NUL, as it does for every system call.
std::optional<fs::path> real_location(const fs::path& absolute) {
  const std::string text = absolute.native().substr(0, absolute.native().find('\0'));
  std::deque<std::string> todo;
  for (const auto& c : fs::path(text).relative_path()) todo.push_back(c.native());
  fs::path current = "/";
  for (int hops = 0; !todo.empty();) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / c;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {  // missing: the rest stays as written
      fs::path rest = next;
      for (const auto& r : todo)
        if (!r.empty()) rest /= r;
      rest = rest.lexically_normal();  // "a/./." gives "a/": drop the separator
      return rest.has_filename() || rest == rest.root_path() ? rest : rest.parent_path();
    }
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    char buf[PATH_MAX];
    if (realpath(next.c_str(), buf) != nullptr) {
      current = buf;
      continue;
    }
    if (errno == ELOOP || ++hops > 40) return std::nullopt;
    const ssize_t n = readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    const fs::path target(std::string(buf, static_cast<std::size_t>(n)));
    std::vector<std::string> parts;
    for (const auto& t : target.relative_path()) parts.push_back(t.native());
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if (target.is_absolute()) current = "/";
  }
  return current;
}

void check(Sandbox& s, const fs::path& path) {
  okno::CommandCall call;
  call.fullName = "plugin:fs|read_text_file";
  call.plugin = "fs";
  call.command = "read_text_file";
  call.scopeIds = s.scopeIds;
  if (!s.scope.admits(s.host, call, path)) return;

  const std::string what = fuzz::printable(path.native());
  FUZZ_CHECK(path.is_absolute(), what);
  const auto real = real_location(path);
  FUZZ_CHECK(real.has_value(), what + " cannot be resolved");
  FUZZ_CHECK(*real == s.realConfig || real->parent_path() == s.realConfig,
             what + " lies at " + fuzz::printable(real->native()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(sandbox, sandbox.config / text);
  check(sandbox, sandbox.config.parent_path() / text);
  return 0;
}
