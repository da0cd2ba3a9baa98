/*
 * Maps each base-directory code to a folder on Linux, reading the XDG base-directory environment
 * variables first and otherwise falling back to folders under the home directory. The media and
 * document folders come from user-dirs.dirs, and the resource folder comes from /proc/self/exe.
 * Everything is read again at each call; nothing is cached or created. The App* cases call
 * resolve_base_dir for their base and append to it, so when that base is unknown they are unknown
 * too.
 */
#include "okno/basedir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace okno {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Only absolute values count: an unset, empty or relative variable sends the caller to its
  // fallback.
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;  // relative XDG values are ignored
  return fs::path(v);
}

std::optional<fs::path> home() {
  if (auto h = absolute_env("HOME")) return h;
  // Without a usable HOME, the password entry of the real user id supplies the home folder, and
  // again only when it is absolute.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg(const char* name, const char* fallback_under_home) {
  if (auto v = absolute_env(name)) return v;
  if (auto h = home()) return *h / fallback_under_home;
  return std::nullopt;
}

// One entry of $XDG_CONFIG_HOME/user-dirs.dirs, e.g. XDG_MUSIC_DIR="$HOME/Music".
std::optional<fs::path> user_dir(const char* key) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  auto h = home();
  if (!config || !h) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // Only a line that starts exactly with KEY=" and ends in a quote is taken. The size check
    // skips KEY=" alone, whose only quote is the opening one. A missing file reads no lines and
    // gives nothing.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // "$HOME/Music" gives home/Music and "$HOME" alone gives home. Leading slashes are stripped,
    // because joining an absolute part would replace home.
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? *h : *h / rest;
    }
    // The first matching line decides. A value that neither starts with $HOME nor is absolute
    // gives nothing, and later lines are not read.
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> join(std::optional<fs::path> base, std::string_view tail) {
  if (!base) return std::nullopt;
  return *base / fs::path(std::string(tail));
}

}  // namespace

std::optional<BaseDir> base_dir_from_code(std::int64_t code) {
  // The codes run from Audio = 1 to Template = 23 in declaration order, so every number in that
  // range casts to a member.
  if (code < 1 || code > 23) return std::nullopt;
  return static_cast<BaseDir>(code);
}

std::optional<fs::path> resolve_base_dir(BaseDir dir, std::string_view identifier) {
  switch (dir) {
    case BaseDir::Audio: return user_dir("XDG_MUSIC_DIR");
    case BaseDir::Cache: return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDir::Config: return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDir::Data:
    // Data and LocalData resolve to the same folder, e.g. ~/.local/share.
    case BaseDir::LocalData: return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDir::Document: return user_dir("XDG_DOCUMENTS_DIR");
    case BaseDir::Download: return user_dir("XDG_DOWNLOAD_DIR");
    case BaseDir::Picture: return user_dir("XDG_PICTURES_DIR");
    case BaseDir::Public: return user_dir("XDG_PUBLICSHARE_DIR");
    case BaseDir::Video: return user_dir("XDG_VIDEOS_DIR");
    case BaseDir::Resource: return exe_dir();
    case BaseDir::Temp: {
      if (auto t = absolute_env("TMPDIR")) return t;
      // Temp is the one case that never yields nothing.
      return fs::path("/tmp");
    }
    case BaseDir::AppConfig:
    case BaseDir::AppData: return join(resolve_base_dir(BaseDir::Config, identifier), identifier);
    case BaseDir::AppLocalData:
    // AppLocalData and AppCache both give LocalData/<identifier>, e.g.
    // ~/.local/share/<identifier>.
    case BaseDir::AppCache: return join(resolve_base_dir(BaseDir::LocalData, identifier), identifier);
    // Built on AppLocalData, so this gives e.g. ~/.local/share/<identifier>/logs.
    case BaseDir::AppLog: return join(resolve_base_dir(BaseDir::AppLocalData, identifier), "logs");
    case BaseDir::Desktop: {
      if (auto d = user_dir("XDG_DESKTOP_DIR")) return d;
      return join(home(), "Desktop");
    }
    case BaseDir::Executable: return xdg("XDG_BIN_HOME", ".local/bin");
    case BaseDir::Font: return join(resolve_base_dir(BaseDir::Data, identifier), "fonts");
    case BaseDir::Home: return home();
    case BaseDir::Runtime: return absolute_env("XDG_RUNTIME_DIR");
    case BaseDir::Template: return user_dir("XDG_TEMPLATES_DIR");
  }
  // Reached only for a value that is no member, such as a cast from an unchecked number.
  return std::nullopt;
}

}  // namespace okno
