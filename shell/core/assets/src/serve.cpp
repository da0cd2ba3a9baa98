/*
 * Maps a request URL to an embedded file. It strips the query, fragment and page origin,
 * percent-decodes the path into valid UTF-8 and normalises it into a table key. It tries the exact
 * path, then with ".html", then as a directory index, then the entry page. The first that
 * decompresses becomes the body. Its content type comes from byte sniffing or the extension, and a
 * miss becomes a plain-text 500.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "okno/embedded.hpp"
#include "okno/text.hpp"

namespace okno {
namespace {

// "/" + the segments of path joined by "/". "/" and "\" separate segments;
// empty and "." segments vanish; ".." stays a plain segment.
std::string make_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The `<=` lets the segment after the last separator be visited. "a//./b\c" becomes "/a/b/c",
  // and a trailing separator adds only an empty segment, which vanishes.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    start = end + 1;
  }
  // A path that is empty or made only of separators maps to "/".
  if (key.empty()) key = "/";
  return key;
}

bool starts_with_ignore_case(std::span<const std::uint8_t> bytes, std::string_view pattern) {
  return bytes.size() >= pattern.size() &&
         equal_ignoring_ascii_case({reinterpret_cast<const char*>(bytes.data()), pattern.size()}, pattern);
}

bool is_png(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), b.begin());
}

// An ID3v2 tag, or an MPEG audio frame header: 11 sync bits, then a version,
// layer, bit rate and sample rate that are not reserved.
bool is_mpeg_audio(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') return true;
  // The first byte must be 0xFF and the top three bits of the second must be set.
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
  unsigned bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

// A document that opens, after white space, with a doctype or a common tag.
bool is_html(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::string_view, 17> kOpenings = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  auto rest = b.subspan(i);
  for (std::string_view opening : kOpenings) {
    // The opening must be followed by a space or '>', so "<Bold" does not match "<B" but "<p>"
    // matches "<P" regardless of case.
    if (starts_with_ignore_case(rest, opening) && rest.size() > opening.size() &&
        (rest[opening.size()] == ' ' || rest[opening.size()] == '>'))
      return true;
  }
  return false;
}

}  // namespace

std::string_view asset_content_type(std::string_view requestPath, std::span<const std::uint8_t> body) {
  // ".svg" paths skip sniffing and go straight to the extension check.
  if (!requestPath.ends_with(".svg")) {
    if (is_png(body)) return "image/png";
    if (is_mpeg_audio(body)) return "audio/mpeg";
    if (is_html(body)) return "text/html";
  }
  std::size_t dot = requestPath.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? requestPath : requestPath.substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "text/html";  // "html" and everything else
}

AssetResponse serve_asset(const EmbeddedFileTable& table, std::string_view url, std::string_view pageOrigin) {
  url = url.substr(0, url.find_first_of("?#"));
  // A URL from another origin gives an empty path, which is then served as "index.html".
  std::string_view raw = url.starts_with(pageOrigin) ? url.substr(pageOrigin.size()) : std::string_view{};
  // Only one trailing slash is removed, so ".../docs/" is tried as "docs", "docs.html" and
  // "docs/index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = to_valid_utf8(percent_decode(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::optional<std::vector<std::uint8_t>> body;
  // For "about", the keys tried are "/about", "/about.html", "/about/index.html" and
  // "/index.html", in that order.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    body = table.get(make_key(candidate));
    if (body) break;
  }

  AssetResponse r;
  if (body) {
    r.status = 200;
    // The type is judged by the requested path, not by the candidate that matched. So "about"
    // served from "/about.html" is typed by sniffing, or else falls to "text/html".
    r.contentType = asset_content_type(path, *body);
    r.body = std::move(*body);
  } else {
    // This is reached only when even "index.html" is missing or fails to decompress.
    r.status = 500;
    r.contentType = "text/plain";
    std::string text = "asset not found: " + path;
    r.body.assign(text.begin(), text.end());
  }
  r.headers = {{"Content-Type", r.contentType}, {"Access-Control-Allow-Origin", std::string(pageOrigin)}};
  return r;
}

}  // namespace okno
