/*
 * Turns the text an fs command gives as a file's location into a path. The text is either a plain
 * path or a "file:" URL for the local host. A URL is parsed here: its query and fragment are cut,
 * its "." and ".." steps are applied and its segments are percent-decoded. absolute_file_path then
 * joins the result to a base folder or the working folder and normalizes it.
 */
#include "fs/paths.hpp"

#include <vector>

#include "common/plugin_support.hpp"
#include "fs/scope.hpp"
#include "okno/text.hpp"

namespace okno::plugins {

namespace fs = std::filesystem;

namespace {

// Called on the segment after ascii_lower, so "%2E" counts as a dot as well, as a URL parser
// accepts it.
bool single_dot(const std::string& seg) { return seg == "." || seg == "%2e"; }
bool double_dot(const std::string& seg) {
  return seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e";
}

// The local path of a "file:" URL; rest is what follows "file:".
Result<fs::path> file_url_path(std::string_view text, std::string_view rest) {
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string url(rest);
  for (char& c : url)
    if (c == '\\') c = '/';
  std::string_view p(url);
  if (p.rfind("//", 0) == 0) {
    p.remove_prefix(2);
    const auto slash = p.find('/');
    const std::string host = ascii_lower(p.substr(0, slash));
    if (!host.empty() && host != "localhost")
      return Failure{"URL " + std::string(text) + " does not name a local file"};
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  // Segments after the leading "/", with "." and ".." steps applied as a URL
  // parser does.
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto slash = p.find('/', start);
    parts.emplace_back(
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> segments;
  bool trailing = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string key = ascii_lower(parts[i]);
    const bool last = i + 1 == parts.size();
    if (double_dot(key)) {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (single_dot(key)) {
      trailing = last;
    } else {
      segments.push_back(parts[i]);
    }
  }
  std::string path;
  for (const auto& seg : segments) {
    // Decoding comes after the dot steps, so a decoded "/" could add a step that was never judged,
    // which is why it is refused.
    const std::string decoded = percent_decode(seg);
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
      return Failure{"URL " + std::string(text) + " has an encoded separator or NUL character in its path"};
    path += '/';
    path += decoded;
  }
  // No segments at all gives the root "/".
  if (path.empty() || (trailing && path.back() != '/')) path += '/';
  return fs::path(path);
}

}  // namespace

Result<fs::path> file_path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Failure{"path contains a NUL character"};
  fs::path path;
  // A scheme length of one or less leaves the text as a plain path.
  if (const auto len = url_scheme_length(text); len > 1) {
    if (ascii_lower(text.substr(0, len)) != "file")
      return Failure{"URL " + std::string(text) + " is not a file: URL"};
    auto local = file_url_path(text, text.substr(len + 1));
    if (!local.ok()) return local;
    path = std::move(local).value();
  } else {
    path = fs::path(std::string(text));
  }
  for (const auto& part : path)
    if (part == "..")
      return Failure{"path " + path.string() + " must not contain a parent-directory (..) component"};
  return path;
}

fs::path absolute_file_path(const fs::path& path, std::optional<BaseDir> base, std::string_view identifier) {
  fs::path joined;
  if (base) {
    const auto dir = resolve_base_dir(*base, identifier);
    if (!dir) throw Refusal{"unknown path"};
    joined = *dir / path;
  } else {
    std::error_code ec;
    joined = fs::absolute(path, ec);
    if (ec) throw Refusal{forbidden_path_text(path)};  // an empty path names no file
  }
  // lexically_normal drops "." steps and doubled separators without looking at the file system.
  return joined.lexically_normal();
}

}  // namespace okno::plugins
