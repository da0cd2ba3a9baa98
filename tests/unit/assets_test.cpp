// The embedded file table and page-origin serving, on tables that the build
// tool generated from tests/fixtures/dist and tests/fixtures/dist-without-index.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "fixture/dist_table.hpp"
#include "fixture/favicon_rgba.hpp"
#include "fixture/no_index_table.hpp"
#include "okno/embedded.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Origin that every serve() call passes as the page origin. URLs starting with it map to table
// paths, and expect_headers checks that it comes back in Access-Control-Allow-Origin.
constexpr std::string_view kOrigin = "okno://localhost";

// A table is copied memberwise. LookupIsExactAndCaseSensitive relies on this when it expects a
// copy's find() to return the very same entry pointer.
static_assert(std::is_trivially_copyable_v<okno::EmbeddedFileTable>, "a table only refers to constant data");

// Raw bytes of a string with no terminator, for comparison with decompressed bodies. Multi-byte
// UTF-8 stays as its separate bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads the uncompressed source of a table key. The key, which begins with "/", is appended
// directly to FIXTURE_DIST, so table keys name files under that directory.
Bytes fixture(const std::string& key) {
  std::ifstream in(std::string(FIXTURE_DIST) + key, std::ios::binary);
  // A missing file fails the current test with its key but still returns an empty buffer, so the
  // comparison that follows fails instead of crashing.
  EXPECT_TRUE(in) << key;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a Brotli stream at quality 11 and window 22, the same window that the header check in
// EveryFileIsAWindow22BrotliStreamOfItsPlainBytes expects of generated tables.
Bytes compress(std::string_view plain) {
  // Sized from the encoder's worst-case bound plus 16 bytes of slack. size goes in as the
  // capacity, comes back as the number of bytes written, and resize trims to it.
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Base64 of the SHA-256 digest, the text that sits between "'sha256-" and the closing quote of a
// script hash.
std::string sha256_base64(const Bytes& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_TRUE(EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr));
  // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock writes a NUL after them. 64
  // characters hold both, and the resize to the returned length drops the NUL.
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len));
  return b64;
}

okno::AssetResponse serve(const okno::EmbeddedFileTable& table, std::string_view url) {
  return okno::serve_asset(table, url, kOrigin);
}

// Linear search by exact, case-sensitive name. "<missing>" never equals a value these tests
// expect, so a missing header fails with a readable message.
std::string header(const okno::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<missing>";
}

// Every response, a 200 or a 500, must carry exactly these two headers: the content type, mirrored
// from contentType, and the origin the asset was served for.
void expect_headers(const okno::AssetResponse& r) {
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(header(r, "Content-Type"), r.contentType);
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
}

// A hand-made table over streams owned by the test.
struct HandTable {
  // Takes ownership of the streams. Each EmbeddedFile built later points into these buffers, so
  // the HandTable must outlive every table it hands out.
  explicit HandTable(std::vector<std::pair<std::string, Bytes>> s) : streams(std::move(s)) {}
  // Lookups bisect, so callers must list streams in byte order of their paths.
  std::vector<std::pair<std::string, Bytes>> streams;  // sorted by path
  std::vector<okno::EmbeddedFile> files;
  // Rebuilds files on every call. The returned table refers to files, so a table from an earlier
  // call should not be used after a later one.
  okno::EmbeddedFileTable table() {
    files.clear();
    for (const auto& [path, stream] : streams) files.push_back({path, stream.data(), stream.size()});
    // Both hash lists stay empty, because hand tables are only used for lookup and serving.
    return okno::EmbeddedFileTable{files, {}, {}};
  }
};

// The byte order explains the placements: "/about.html" comes before "/assets/" because 'b' < 's',
// and "/images/" comes before "/index.html" because 'm' < 'n'.
const std::vector<std::string> kFixturePaths = {
    "/about.html",      "/assets/chunk-b.js", "/assets/empty.js",       "/assets/index-abc.js",
    "/assets/x.css",    "/config.toml",       "/favicon.png",           "/guide/index.html",
    "/images/icon.svg", "/index.html",        "/sounds/alarm-beep.mp3",
};

TEST(EmbeddedTable, EveryFileIsAWindow22BrotliStreamOfItsPlainBytes) {
  okno::EmbeddedFileTable table = fixture::dist_table();
  std::vector<std::string> paths;
  for (const okno::EmbeddedFile& f : table.files) {
    paths.emplace_back(f.path);
    // Every stored stream is non-empty, even for empty.js, whose plain content is empty.
    ASSERT_GT(f.size, 0u) << f.path;
    // WBITS in the stream header: bit 0 set, bits 1-3 = 22 - 17.
    EXPECT_EQ(f.data[0] & 0x0F, 0x0B) << f.path;
    // get() decompresses. The result must match the source file byte for byte.
    EXPECT_EQ(table.get(f.path), fixture(std::string(f.path))) << f.path;
  }
  EXPECT_EQ(paths, kFixturePaths);  // byte order, so lookups can bisect

  // find() returns the stored entry, so size is the compressed length. get() gives the plain
  // bytes.
  const okno::EmbeddedFile* config = table.find("/config.toml");
  ASSERT_NE(config, nullptr);
  EXPECT_GT(config->size, 63u);  // compressed even though the stream is longer
  // Non-ASCII text passes through as its UTF-8 bytes.
  EXPECT_EQ(table.get("/config.toml"), bytes("# Конфиг таймера\n\n[sound]\nsound_id = \"alarm_beep\"\n"));
  EXPECT_EQ(table.get("/assets/empty.js"), Bytes{});  // present, just empty
}

TEST(EmbeddedTable, ScriptHashesAreSha256OfEveryScriptInPathOrder) {
  okno::EmbeddedFileTable table = fixture::dist_table();
  std::vector<std::string> expected;
  // Only the three scripts are hashed, in the table's path order. HTML, CSS and other files
  // contribute nothing.
  for (const char* p : {"/assets/chunk-b.js", "/assets/empty.js", "/assets/index-abc.js"})
    expected.push_back("'sha256-" + sha256_base64(fixture(p)) + "'");
  EXPECT_EQ(std::vector<std::string>(table.scriptHashes.begin(), table.scriptHashes.end()), expected);
  // Pins the empty script's computed hash to a literal, so a fault shared by the helper and the
  // generator cannot pass unnoticed.
  EXPECT_EQ(expected[1], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_TRUE(table.pageHashes.empty());
  // no_index_table holds exactly one script, the app.js that
  // MissingEntryPageAnswers500WithTheDecodedPath serves.
  EXPECT_TRUE(fixture::no_index_table().scriptHashes.size() == 1);
}

TEST(EmbeddedTable, LookupIsExactAndCaseSensitive) {
  okno::EmbeddedFileTable table = fixture::dist_table();
  // Each key differs from a stored one only by case, a missing, doubled or trailing slash, or is
  // empty or absent. Lookup normalises nothing; serve_asset does that itself.
  for (const char* key : {"/Favicon.png", "favicon.png", "/favicon.png/", "//favicon.png", "/", "", "/zzz"})
    EXPECT_EQ(table.get(key), std::nullopt) << key;
  okno::EmbeddedFileTable copy = table;  // refers to the same constant data
  EXPECT_EQ(copy.find("/favicon.png"), table.find("/favicon.png"));
}

TEST(EmbeddedTable, StreamsThatDoNotDecompressCountAsAbsent) {
  Bytes good = compress("body{}");
  // Dropping the last byte leaves an unfinished stream. Appending a byte leaves data after the
  // stream's end. Both must be refused even though a prefix decodes.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  HandTable hand({{"/a.css", truncated},
                  {"/b.css", trailing},
                  {"/c.css", bytes("not brotli at all")},
                  {"/d.css", {}},
                  {"/e.css", good},
                  {"/index.html", compress("entry")}});
  okno::EmbeddedFileTable table = hand.table();
  for (const char* key : {"/a.css", "/b.css", "/c.css", "/d.css"}) {
    EXPECT_EQ(table.get(key), std::nullopt) << key;
    // A file that fails to decompress is treated like a missing one: the entry page answers with
    // status 200.
    okno::AssetResponse r = serve(table, std::string(kOrigin) + key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes("entry")) << key;  // falls through to the entry page
    EXPECT_EQ(r.contentType, "text/css");      // typed by the request path
  }
  EXPECT_EQ(table.get("/e.css"), bytes("body{}"));

  // When the entry page itself does not decompress, nothing can answer. serve returns 500 and
  // names the request path without its leading slash.
  HandTable broken({{"/index.html", truncated}});
  okno::AssetResponse r = serve(broken.table(), "okno://localhost/x.css");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, bytes("asset not found: x.css"));
}

struct ServeCase {
  std::string url;
  std::string served;  // key of the fixture file that answers
  std::string type;
};

TEST(ServeAsset, AnswersFromTheTable) {
  // The cases show the rules. The query and fragment are cut at whichever of "?" or "#" comes
  // first. Escapes are decoded before lookup, "\" counts as "/", and empty and "." segments
  // vanish. Only .html, .js, .css, .mp3 and .png get their own types here; other extensions get
  // text/html. Any miss gets index.html.
  const std::vector<ServeCase> cases = {
      {"okno://localhost", "/index.html", "text/html"},
      {"okno://localhost/", "/index.html", "text/html"},
      {"okno://localhost/?a=b", "/index.html", "text/html"},
      {"okno://localhost/timers", "/index.html", "text/html"},
      {"okno://localhost/timer/7", "/index.html", "text/html"},
      {"okno://localhost/timer-update/new", "/index.html", "text/html"},
      {"okno://localhost/index.html", "/index.html", "text/html"},
      {"okno://localhost/assets/index-abc.js?v=2#x", "/assets/index-abc.js", "text/javascript"},
      {"okno://localhost/assets/index-abc.js#x?v=2", "/assets/index-abc.js", "text/javascript"},
      {"okno://localhost/assets/empty.js", "/assets/empty.js", "text/javascript"},
      {"okno://localhost/assets/x.css", "/assets/x.css", "text/css"},
      {"okno://localhost/favicon.png/", "/favicon.png", "image/png"},
      {"okno://localhost/sounds/alarm%2Dbeep.mp3", "/sounds/alarm-beep.mp3", "audio/mpeg"},
      {"okno://localhost/config.toml", "/config.toml", "text/html"},
      {"okno://localhost/images/icon.svg", "/images/icon.svg", "text/html"},
      {"okno://localhost/Favicon.png", "/index.html", "text/html"},
      // Fallbacks: path + ".html", path + "/index.html".
      {"okno://localhost/about", "/about.html", "text/html"},
      {"okno://localhost/guide", "/guide/index.html", "text/html"},
      {"okno://localhost/guide/", "/guide/index.html", "text/html"},
      // Separators, empty and "." segments.
      {"okno://localhost/assets\\x.css", "/assets/x.css", "text/css"},
      {"okno://localhost/assets%2Fx.css", "/assets/x.css", "text/css"},
      {"okno://localhost/./assets//./x.css", "/assets/x.css", "text/css"},
      {"okno://localhost//favicon.png", "/favicon.png", "image/png"},
      // ".." never climbs: it is just a segment that no file has.
      {"okno://localhost/assets/../favicon.png", "/index.html", "text/html"},
      {"okno://localhost/%2e%2e/favicon.png", "/index.html", "text/html"},
      {"okno://localhost/..%2F..%5Cetc/passwd", "/index.html", "text/html"},
      {"okno://localhost/..\\..\\index.html", "/index.html", "text/html"},
      {"okno://localhost/favicon.png%00", "/index.html", "text/html"},
      {"okno://localhost/%FF%FE", "/index.html", "text/html"},
      {"okno://localhost/\xC3/x", "/index.html", "text/html"},
      // Not at the page origin: the path is empty.
      {"http://localhost/favicon.png", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      // The entry page served for a script path is still recognised as HTML.
      {"okno://localhost/missing.js", "/index.html", "text/html"},
  };
  okno::EmbeddedFileTable table = fixture::dist_table();
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.url);
    okno::AssetResponse r = serve(table, c.url);
    EXPECT_EQ(r.status, 200);
    // The served bytes are compared with the source file named by the case, not with what the URL
    // names.
    EXPECT_EQ(r.body, fixture(c.served));
    EXPECT_EQ(r.contentType, c.type);
    // Success responses carry the same two headers as failures.
    expect_headers(r);
  }
}

TEST(ServeAsset, ContentTypeFollowsTheRequestPathNotTheFileServed) {
  // Bytes that start like a PNG file, so a ".png" request can be typed image/png from its body.
  const std::string png = "\x89PNG\r\n\x1a\n....";
  HandTable hand(
      {{"/index.html", compress("plain entry")}, {"/logo.png", compress(png)}, {"/logo.svg", compress(png)}});
  okno::EmbeddedFileTable table = hand.table();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/missing.js", "text/javascript"}, {"/missing.css", "text/css"}, {"/missing.html", "text/html"},
      {"/missing", "text/html"},          {"/a.b/c", "text/html"},      {"/logo.png", "image/png"},
      {"/logo.svg", "text/html"},  // no sniffing for ".svg"
  };
  // Every path either names a file or falls back to the entry page, so the status is always 200.
  // Only the type varies.
  for (const auto& [path, type] : cases) {
    okno::AssetResponse r = serve(table, std::string(kOrigin) + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.contentType, type) << path;
  }
}

// asset_content_type looks at the body first. A recognised signature, an MP3 frame or tag, or HTML
// markup, overrides the extension; otherwise the extension decides.
TEST(ServeAsset, SignaturesDecideBeforeExtensions) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a.js", "\xFF\xFB\x90\x64", "audio/mpeg"},
      {"a.js", "ID3\x04\x00", "audio/mpeg"},
      {"a.js", "\xFF\xFB\xF0\x64", "text/javascript"},  // bit rate index 15 is no frame
      {"a.css", " \r\n<!doctype HTML>", "text/html"},
      {"a.css", "<p>x</p>", "text/html"},
      {"a.css", "<!-- c -->", "text/html"},
      {"a.css", "<html", "text/css"},  // a tag must be terminated
      {"a.css", "<bogus>", "text/css"},
      {"a.js", "\x89PNG\r\n\x1a", "text/javascript"},  // short of the signature
  };
  // An HTML doctype is recognised after leading whitespace and in mixed case. An unterminated or
  // unknown tag falls back to the extension.
  for (const auto& [path, body, type] : cases) {
    auto b = bytes(body);
    EXPECT_EQ(okno::asset_content_type(path, b), type) << path << " " << body;
  }
}

TEST(ServeAsset, MissingEntryPageAnswers500WithTheDecodedPath) {
  // Only the leading slash is removed, so "//x" becomes "/x". A trailing slash, the query and the
  // fragment are cut, and an empty path is named "index.html". Bad escapes stay literal.
  // Ill-formed UTF-8 becomes U+FFFD, one per byte run that cannot start or continue a character,
  // as the cases show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"okno://localhost", "index.html"},
      {"okno://localhost/missing/", "missing"},
      {"okno://localhost//x", "/x"},
      {"okno://localhost/a%2Fb%5Cc?q#f", "a/b\\c"},
      {"okno://localhost/%E2%82%AC", "\u20AC"},
      {"okno://localhost/%FF%FE", "\uFFFD\uFFFD"},
      {"okno://localhost/%C3%28", "\uFFFD("},
      {"okno://localhost/%E0%80%AF", "\uFFFD\uFFFD\uFFFD"},  // overlong
      {"okno://localhost/%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"okno://localhost/%F0%9F%98", "\uFFFD"},              // cut short
      {"okno://localhost/%F0%9F%98%80", "\U0001F600"},
      {"okno://localhost/%zz%2", "%zz%2"},
      {"okno://localhost/\xC3", "\uFFFD"},
  };
  // This table has no /index.html, so every miss ends in the 500 with text/plain.
  okno::EmbeddedFileTable table = fixture::no_index_table();
  for (const auto& [url, path] : cases) {
    SCOPED_TRACE(url);
    okno::AssetResponse r = serve(table, url);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.contentType, "text/plain");
    EXPECT_EQ(r.body, bytes("asset not found: " + path));
    expect_headers(r);
  }
  // The table still serves its own files.
  okno::AssetResponse ok = serve(table, "okno://localhost/app.js");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "text/javascript");
}

TEST(ServeAsset, HostilePathsAlwaysGetTheEntryPage) {
  okno::EmbeddedFileTable table = fixture::dist_table();
  std::string allBytes;
  // Every byte value except NUL, including those that are invalid on their own in UTF-8.
  for (int c = 1; c < 256; ++c) allBytes.push_back(static_cast<char>(c));
  std::string repeatedEscapes;
  // 20000 copies of a 16-character group, 320000 characters, each group holding escaped dots, a
  // backslash, NUL and 0xFF.
  for (int i = 0; i < 20000; ++i) repeatedEscapes += "%FF%2e%2E%5c%00/";
  std::string deep;
  // 300000 characters of parent segments. Since ".." never climbs, they only make a long path that
  // no file has.
  for (int i = 0; i < 100000; ++i) deep += "../";
  // Also a 1 MiB segment, 50000 "%" signs with no hex digits after them, and 50000 empty segments
  // before a name, which collapse to "/x".
  for (const std::string& path : {std::string(1 << 20, 'a'), repeatedEscapes, deep, allBytes,
                                  std::string(50000, '%'), std::string(50000, '/') + "x"}) {
    okno::AssetResponse r = serve(table, std::string(kOrigin) + "/" + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixture("/index.html"));
  }
}

TEST(IconPixels, DecodesAPalettePngToStraightRgba) {
  EXPECT_EQ(fixture::favicon_rgba_width, 2u);
  EXPECT_EQ(fixture::favicon_rgba_height, 2u);
  // Two by two pixels at four bytes each: the array holds 16 bytes.
  static_assert(sizeof fixture::favicon_rgba == fixture::favicon_rgba_size);
  // Four bytes per pixel, R, G, B, A. The colour channels are never scaled by alpha: blue keeps
  // 255 at alpha 0.
  const Bytes expected = {255, 0, 0,   255, 0,   255, 0,   128,  // half-transparent green stays 255
                          0,   0, 255, 0,   255, 255, 255, 255};
  EXPECT_EQ(Bytes(std::begin(fixture::favicon_rgba), std::end(fixture::favicon_rgba)), expected);
}

}  // namespace
