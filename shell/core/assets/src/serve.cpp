#include <algorithm>
#include <array>
#include <cstring>

#include "okno/embedded.hpp"

namespace okno {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte XY; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Valid UTF-8 is kept; every maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    std::size_t good = len == 0 ? 0 : 1;
    while (good > 0 && good < len && i + good < in.size()) {
      auto c = static_cast<unsigned char>(in[i + good]);
      bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// "/" + the segments of path joined by "/". "/" and "\" separate segments;
// empty and "." segments vanish; ".." stays a plain segment.
std::string make_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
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
  if (key.empty()) key = "/";
  return key;
}

bool starts_with_ignore_case(std::span<const std::uint8_t> bytes, std::string_view pattern) {
  if (bytes.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = bytes[i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool is_png(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), b.begin());
}

// An ID3v2 tag, or an MPEG audio frame header: 11 sync bits, then a version,
// layer, bit rate and sample rate that are not reserved.
bool is_mpeg_audio(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') return true;
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
  unsigned bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

// A document that opens, after white space, with a doctype or a common tag.
bool is_html(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::string_view, 17> kOpenings = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  auto rest = b.subspan(i);
  for (std::string_view opening : kOpenings) {
    if (starts_with_ignore_case(rest, opening) && rest.size() > opening.size() &&
        (rest[opening.size()] == ' ' || rest[opening.size()] == '>'))
      return true;
  }
  return false;
}

}  // namespace

std::string_view asset_content_type(std::string_view requestPath, std::span<const std::uint8_t> body) {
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

AssetResponse serve_asset(const EmbeddedFileTable& table, std::string_view url,
                          std::string_view pageOrigin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view raw = url.starts_with(pageOrigin) ? url.substr(pageOrigin.size()) : std::string_view{};
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::optional<std::vector<std::uint8_t>> body;
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    body = table.get(make_key(candidate));
    if (body) break;
  }

  AssetResponse r;
  if (body) {
    r.status = 200;
    r.contentType = asset_content_type(path, *body);
    r.body = std::move(*body);
  } else {
    r.status = 500;
    r.contentType = "text/plain";
    std::string text = "asset not found: " + path;
    r.body.assign(text.begin(), text.end());
  }
  r.headers = {{"Content-Type", r.contentType},
               {"Access-Control-Allow-Origin", std::string(pageOrigin)}};
  return r;
}

}  // namespace okno
