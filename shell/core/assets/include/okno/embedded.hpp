#pragma once
// The client's files compiled into the program, and how the page origin
// serves them.
//
// A table refers only to constant data of the program (arrays written by the
// build tool okno_embed_dir), so copying or moving it costs a few pointers and
// it may be read from any thread at once. Nothing is cached: every lookup
// decompresses its file again into a buffer owned by the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace okno {

// One file: its path ("/" + segments joined by "/", compared byte for byte)
// and its stored bytes, a Brotli stream of the plain bytes.
struct EmbeddedFile {
  std::string_view path;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Hashes of the inline scripts of one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedFileTable {
  // Sorted by path in ascending byte order, no path twice.
  std::span<const EmbeddedFile> files;
  // "'sha256-<base64 of the digest of the plain bytes>'" of every ".js" file,
  // in ascending byte order of the path.
  std::span<const std::string_view> scriptHashes;
  // Per-page inline script hashes, sorted by page; empty for this client.
  std::span<const PageScriptHashes> pageHashes;

  // The entry whose path equals key, or null.
  const EmbeddedFile* find(std::string_view key) const;

  // The plain bytes of the entry whose path equals key. Nothing when there is
  // no such entry or its stream does not decompress (corrupt, truncated, or
  // followed by stray bytes).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
};

// Plain bytes of one Brotli stream, or nothing when it does not decompress.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// One answer of the page origin.
struct AssetResponse {
  int status = 200;
  std::string contentType;
  // Every header of the answer, Content-Type included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers a request for url at pageOrigin (e.g. "okno://localhost") from the
// table. Any text is accepted: query and fragment are ignored, the path is
// percent-decoded, and no path reaches anything outside the table. A path
// that names no file gets the entry page "/index.html"; only when that is
// missing too the answer is 500 "asset not found: <path>" as text/plain.
// Every answer carries Access-Control-Allow-Origin: pageOrigin.
AssetResponse serve_asset(const EmbeddedFileTable& table, std::string_view url, std::string_view pageOrigin);

// The content type for a body served for a request path (percent-decoded,
// without its leading "/"): by the bytes' signature (PNG, MPEG audio, HTML)
// unless the path ends in ".svg", else by the path's extension.
std::string_view asset_content_type(std::string_view requestPath, std::span<const std::uint8_t> body);

}  // namespace okno
