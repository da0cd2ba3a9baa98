// Serving the largest embedded files through the page origin, as the web
// view's requests do: okno::serve_asset on the program's real table, Brotli
// decompression included (the table keeps no cache). Its floor is a copy of
// the already plain bytes, which is what a cache of decompressed files would
// cost per request.
//
// Prints one line per figure, "name: value unit (baseline value, ratio)":
// the embedded table's size, then the main script (the module script of
// /index.html), the style sheet and the alarm sound (the largest .mp3).
// Lines starting with "# " describe the files measured.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/embedded.hpp"
#include "tikora_client_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median of the per-call times (ms) of fn, called until both min_calls and
// about min_seconds are reached.
template <class Fn>
double median_ms(Fn&& fn, int min_calls = 50, double min_seconds = 0.5) {
  std::vector<double> times;
  const auto start = Clock::now();
  while (static_cast<int>(times.size()) < min_calls ||
         std::chrono::duration<double>(Clock::now() - start).count() < min_seconds) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (times.size() >= 100000) break;
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

std::string kb(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1000.0);
  return text;
}

// The path of the module script that /index.html loads.
std::optional<std::string> main_script(const okno::EmbeddedFileTable& table) {
  auto html = table.get("/index.html");
  if (!html) return std::nullopt;
  const std::string text(html->begin(), html->end());
  const auto tag = text.find("<script type=\"module\"");
  if (tag == std::string::npos) return std::nullopt;
  const auto src = text.find("src=\"", tag);
  if (src == std::string::npos) return std::nullopt;
  const auto end = text.find('"', src + 5);
  return text.substr(src + 5, end - src - 5);
}

// The largest file whose path ends in suffix.
std::optional<std::string> largest(const okno::EmbeddedFileTable& table, std::string_view suffix) {
  std::optional<std::string> best;
  std::size_t bestSize = 0;
  for (const auto& file : table.files) {
    if (!file.path.ends_with(suffix)) continue;
    auto plain = table.get(file.path);
    if (plain && plain->size() >= bestSize) {
      bestSize = plain->size();
      best = std::string(file.path);
    }
  }
  return best;
}

volatile std::size_t g_sink = 0;

int report(const okno::EmbeddedFileTable& table, const std::string& name, const std::string& path) {
  const std::string url = "okno://localhost" + path;
  const okno::AssetResponse probe = okno::serve_asset(table, url, "okno://localhost");
  const okno::EmbeddedFile* file = table.find(path);
  if (probe.status != 200 || !file) {
    std::fprintf(stderr, "serve_bench: %s is not served (status %d)\n", path.c_str(), probe.status);
    return 1;
  }
  const std::vector<std::uint8_t> plain = probe.body;
  const double serve = median_ms([&] {
    okno::AssetResponse r = okno::serve_asset(table, url, "okno://localhost");
    g_sink = g_sink + r.body.size();
  });
  const double copy = median_ms([&] {
    std::vector<std::uint8_t> body(plain);
    g_sink = g_sink + body.size();
  });
  std::printf("# %s: %s, %s plain, %s stored\n", name.c_str(), path.c_str(), kb(plain.size()).c_str(),
              kb(file->size).c_str());
  std::printf("serve %s: %.3f ms (cached copy %.3f ms, ratio %.0f)\n", name.c_str(), serve, copy,
              copy > 0 ? serve / copy : 0.0);
  return 0;
}

}  // namespace

int main() {
  const okno::EmbeddedFileTable table = tikora::client_files();
  std::size_t stored = 0, plain = 0;
  for (const auto& file : table.files) {
    stored += file.size;
    if (auto bytes = table.get(file.path)) plain += bytes->size();
  }
  std::printf("# embedded table: %zu files\n", table.files.size());
  std::printf("embedded table: %s (plain %s, ratio %.2f)\n", kb(stored).c_str(), kb(plain).c_str(),
              plain ? static_cast<double>(stored) / static_cast<double>(plain) : 0.0);

  int failures = 0;
  if (auto script = main_script(table)) {
    failures += report(table, "main script", *script);
  } else {
    std::fprintf(stderr, "serve_bench: no module script in /index.html\n");
    ++failures;
  }
  if (auto css = largest(table, ".css")) failures += report(table, "style sheet", *css);
  if (auto sound = largest(table, ".mp3")) {
    failures += report(table, "alarm sound", *sound);
  } else {
    std::fprintf(stderr, "serve_bench: no .mp3 in the table\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
