#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <future>
#include <string>

#include "okno/basedir.hpp"
#include "okno/invoke_key.hpp"
#include "okno/task_runtime.hpp"
#include "okno/text.hpp"

namespace {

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
      {"Zm9vY", std::nullopt},     // cut short
      {"Zm9", std::nullopt},       // cut short
      {"Zg=", std::nullopt},       // padding cut short
      {"Zg", std::nullopt},        // unpadded
      {"Zh==", std::nullopt},      // bits under the padding
      {"Zm9=", std::nullopt},      // bits under the padding
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm 9", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},      // the URL alphabet
      {"Zm9v, Zm9v", std::nullopt},  // two header values joined
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(okno::base64_decode_strict(text), bytes) << text;
    if (bytes) {
      EXPECT_EQ(okno::base64_encode(*bytes), text);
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
