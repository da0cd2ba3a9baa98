#pragma once
// Base-directory codes shared by the path resolver, the file-system plugin,
// the path scope and the window (web view data folder). Linux mapping: XDG.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace okno {

enum class BaseDir : int {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// The code's member, or nothing for a number that is no code (1..23).
std::optional<BaseDir> base_dir_from_code(std::int64_t code);

// Absolute folder of a base directory for the given application identifier,
// read from the environment at each call (HOME, XDG_*, TMPDIR). Nothing when
// this system has no such folder ("unknown path"). Creates no directory.
std::optional<std::filesystem::path> resolve_base_dir(BaseDir dir, std::string_view identifier);

}  // namespace okno
