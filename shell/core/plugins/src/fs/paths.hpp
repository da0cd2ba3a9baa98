#pragma once
// Turning the path text of a file command into a path, and resolving it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "okno/basedir.hpp"
#include "okno/result.hpp"

namespace okno::plugins {

// Text with a URL scheme of two or more letters is a URL, of which only
// "file:" is accepted and names the local path it encodes; other text is a
// path ("C:" is a drive letter, not a scheme). A path with a ".." component
// or a NUL character fails with the reason.
Result<std::filesystem::path> file_path_from_text(std::string_view text);

// The absolute path: joined onto the base directory when one is given (an
// absolute path replaces it), else onto the current directory; "." steps and
// doubled separators removed. Throws Refusal "unknown path" when the base
// directory has no folder here, "forbidden path: " for an empty path without one.
std::filesystem::path absolute_file_path(const std::filesystem::path& path, std::optional<BaseDir> base,
                                         std::string_view identifier);

}  // namespace okno::plugins
