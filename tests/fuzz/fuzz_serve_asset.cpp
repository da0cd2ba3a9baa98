// Page-origin serving on real tables built from tests/fixtures: any URL text
// is answered, never with bytes that are not a table entry's plain bytes.
//   with an entry page: 200, the body one entry's plain bytes;
//   without one: that, or 500 text/plain "asset not found: <valid UTF-8>";
//   always Content-Type and Access-Control-Allow-Origin: the page origin.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/dist_table.hpp"
#include "fuzz/no_index_table.hpp"
#include "fuzz_support.hpp"
#include "okno/embedded.hpp"

namespace {

constexpr std::string_view kOrigin = "okno://localhost";

struct Table {
  okno::EmbeddedFileTable table;
  std::set<std::vector<std::uint8_t>> bodies;  // plain bytes of every entry
  bool hasIndex = false;
};

Table load(okno::EmbeddedFileTable table) {
  Table t{table, {}, false};
  for (const auto& f : table.files) {
    auto plain = table.get(f.path);
    FUZZ_CHECK(plain.has_value(), f.path);
    t.bodies.insert(std::move(*plain));
    t.hasIndex = t.hasIndex || f.path == "/index.html";
  }
  return t;
}

const std::set<std::string_view> kTypes = {"text/html", "text/javascript", "text/css", "image/png",
                                           "audio/mpeg"};

void check(const Table& t, std::string_view url) {
  const okno::AssetResponse r = okno::serve_asset(t.table, url, kOrigin);
  const std::string what = fuzz::printable(url);

  std::size_t allowOrigin = 0, contentType = 0;
  for (const auto& [name, value] : r.headers) {
    if (name == "Access-Control-Allow-Origin") {
      ++allowOrigin;
      FUZZ_CHECK(value == kOrigin, what);
    } else if (name == "Content-Type") {
      ++contentType;
      FUZZ_CHECK(value == r.contentType, what);
    } else {
      FUZZ_CHECK(false && "unexpected header", what + ": " + name);
    }
  }
  FUZZ_CHECK(allowOrigin == 1 && contentType == 1, what);

  if (r.status == 200) {
    FUZZ_CHECK(t.bodies.contains(r.body), what);
    FUZZ_CHECK(kTypes.contains(r.contentType), what + ": " + r.contentType);
    return;
  }
  FUZZ_CHECK(r.status == 500, what);
  FUZZ_CHECK(!t.hasIndex, what);
  FUZZ_CHECK(r.contentType == "text/plain", what);
  const std::string body(r.body.begin(), r.body.end());
  constexpr std::string_view prefix = "asset not found: ";
  FUZZ_CHECK(body.starts_with(prefix), what);
  FUZZ_CHECK(fuzz::valid_utf8(body), what + " -> " + fuzz::printable(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table dist = load(fuzz::dist_table());
  static const Table noIndex = load(fuzz::no_index_table());
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As sent, and as a path at the page origin.
  for (const std::string& url : {text, std::string(kOrigin) + text}) {
    check(dist, url);
    check(noIndex, url);
  }
  return 0;
}
