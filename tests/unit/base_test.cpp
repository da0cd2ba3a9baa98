#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "okno/basedir.hpp"
#include "okno/invoke_key.hpp"
#include "okno/result.hpp"
#include "okno/task_runtime.hpp"
#include "okno/text.hpp"

namespace {

okno::Result<int> half(int n) {
  if (n % 2 != 0) return okno::Failure{std::to_string(n) + " is odd"};
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheErrorText) {
  EXPECT_TRUE(half(4).ok());
  EXPECT_EQ(*half(4), 2);
  EXPECT_FALSE(half(3).ok());
  EXPECT_EQ(half(3).error(), "3 is odd");
  EXPECT_THROW((void)half(3).value(), std::logic_error);  // a misuse, not a second error path
  EXPECT_THROW((void)half(4).error(), std::logic_error);

  // Value and error of the same type stay apart.
  const okno::Result<std::string> text = std::string("value"), failed = okno::Failure{"error"};
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(*text, "value");
  EXPECT_EQ(failed.error(), "error");

  const okno::Result<void> done, refused = okno::Failure{"no"};
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no");
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(okno::ascii_lower("OKNO://LocalHost/ÄÖ"), "okno://localhost/ÄÖ");  // UTF-8 bytes unchanged
  EXPECT_TRUE(okno::equal_ignoring_ascii_case("Config.TOML", "config.toml"));
  EXPECT_FALSE(okno::equal_ignoring_ascii_case("config.toml", "config.tom"));
  EXPECT_FALSE(okno::equal_ignoring_ascii_case("Ä", "ä"));
}

TEST(Text, UrlSchemeLength) {
  const std::pair<const char*, std::size_t> cases[] =
      {
          {"okno://localhost", 4},
          {"file:x", 4},
          {"svn+ssh:", 7},
          {"a-b.c:", 5},
          {"C:\\dir", 1},  // one letter: the caller decides (a drive letter)
          {"1http://x", 0},
          {"ht tp://x", 0},
          {"http", 0},
          {"", 0},
          {":x", 0},
          {"/a:b", 0},
      };
  for (const auto& [text, length] : cases) EXPECT_EQ(okno::url_scheme_length(text), length) << text;
}

TEST(Text, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* subject;
    okno::GlobOptions options;
    bool matches;
  };
  const okno::GlobOptions plain, nocase{.ignoreAsciiCase = true}, classes{.classes = true};
  const Case cases[] = {
      {"*", "", plain, true},
      {"main", "main", plain, true},
      {"main", "Main", plain, false},
      {"main", "Main", nocase, true},
      {"win-*", "win-", plain, true},
      {"*.toml", "a.b.toml", plain, true},
      {"*.toml", "a.toml.bak", plain, false},
      {"a*b*c", "aXbYbZc", plain, true},
      {"?", "", plain, false},
      {"w?n", "win", plain, true},
      {"w?n-[0-9]", "win-7", classes, true},
      {"w?n-[!0-9]", "win-7", classes, false},
      {"[]x]", "]", classes, true},
      {"[0-9]", "[0-9]", plain, true},  // without classes "[" is literal
      {"[0-9", "[0-9", classes, true},  // an unclosed class too
  };
  for (const Case& c : cases)
    EXPECT_EQ(okno::glob_match(c.pattern, c.subject, c.options), c.matches)
        << c.pattern << " / " << c.subject;
  EXPECT_EQ(okno::glob_class_length("a[!x-z]b", 1), 6u);
  EXPECT_EQ(okno::glob_class_length("a[x", 1), std::string_view::npos);
}

// A payload is taken only whole: anything that is not exactly the base64 of
// some bytes is refused rather than decoded in part.
TEST(Base64, DecodesOnlyWholeStandardText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"AP8BgA==", std::string("\x00\xff\x01\x80", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9vY", std::nullopt},  // cut short
      {"Zm9", std::nullopt},    // cut short
      {"Zg=", std::nullopt},    // padding cut short
      {"Zg", std::nullopt},     // unpadded
      {"Zh==", std::nullopt},   // bits under the padding
      {"Zm9=", std::nullopt},   // bits under the padding
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm 9", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},        // the URL alphabet
      {"Zm9v, Zm9v", std::nullopt},  // two header values joined
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(okno::base64_decode_strict(text), bytes) << text;
    // Appended after what out holds, or out left as it was.
    std::vector<std::uint8_t> out{7, 8};
    EXPECT_EQ(okno::base64_decode_append(text, out), bytes.has_value()) << text;
    std::string expected = "\x07\x08" + bytes.value_or("");
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << text;
    if (bytes) {
      EXPECT_EQ(okno::base64_encode(*bytes), text);
      EXPECT_EQ(okno::base64_decoded_size(text), bytes->size()) << text;
    }
  }
  // The size comes from the length and the padding alone.
  EXPECT_EQ(okno::base64_decoded_size("Zm9vY"), std::nullopt);
  EXPECT_EQ(okno::base64_decoded_size("Z==="), 1u);
  EXPECT_EQ(okno::base64_decoded_size(std::string(4000, '*')), 3000u);
}

// Every byte value in every position of a group, and a bad digit anywhere in
// a long text.
TEST(Base64, LongTextsDecodeWholeOrNotAtAll) {
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string piece = bytes.substr(0, cut);
    const std::string text = okno::base64_encode(piece);
    EXPECT_EQ(okno::base64_decode_strict(text), piece);
    for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 5}) {
      std::string bad = text;
      bad[at] = '.';
      EXPECT_EQ(okno::base64_decode_strict(bad), std::nullopt) << cut << " " << at;
    }
  }
}

TEST(InvokeKey, Z85MatchesTheReferenceVector) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(okno::z85_encode(hello, sizeof hello), "HelloWorld");
}

TEST(InvokeKey, FreshKeysAreTwentyCharactersAndDiffer) {
  std::string a = okno::make_invoke_key(), b = okno::make_invoke_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(BaseDir, XdgFoldersAndAppDirectories) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  using okno::BaseDir;
  auto r = [](BaseDir d) { return okno::resolve_base_dir(d, "org.tikora.app").value_or("?").string(); };
  EXPECT_EQ(r(BaseDir::AppConfig), "/x/config/org.tikora.app");
  EXPECT_EQ(r(BaseDir::AppData), "/x/config/org.tikora.app");
  EXPECT_EQ(r(BaseDir::AppLocalData), "/home/u/.local/share/org.tikora.app");
  EXPECT_EQ(r(BaseDir::AppLog), "/home/u/.local/share/org.tikora.app/logs");
  EXPECT_EQ(r(BaseDir::Home), "/home/u");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(okno::resolve_base_dir(BaseDir::Runtime, "x"));
  EXPECT_FALSE(okno::base_dir_from_code(0));
  EXPECT_FALSE(okno::base_dir_from_code(24));
  EXPECT_EQ(okno::base_dir_from_code(15), BaseDir::AppLocalData);
}

TEST(TaskRuntime, RunsEveryTaskBeforeShutdownReturns) {
  std::atomic<int> n{0};
  {
    okno::TaskRuntime rt(3);
    for (int i = 0; i < 1000; ++i) rt.spawn([&] { n++; });
  }
  EXPECT_EQ(n.load(), 1000);
}

// At exit a task that never ends (a read of a pipe nobody writes, say) must
// not keep the process: the bounded shutdown gives up on its worker.
TEST(TaskRuntime, BoundedShutdownLeavesAStuckWorkerBehind) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> n{0};
  okno::TaskRuntime rt(2);
  rt.spawn([released] { released.wait(); });
  for (int i = 0; i < 100; ++i) rt.spawn([&] { n++; });
  EXPECT_FALSE(rt.shutdown_within(std::chrono::milliseconds(200)));
  EXPECT_EQ(n.load(), 100);  // the other worker ran the rest
  release.set_value();       // the destructor waits for the stuck one
}

}  // namespace
