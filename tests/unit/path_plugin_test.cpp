/*
 * Tests the path plugin's resolve_directory command, which turns a numeric base-directory code
 * from 1 to 23, plus an optional relative path, into an absolute folder string. The fixture points
 * HOME and the XDG variables into a fresh temporary tree and writes a user-dirs.dirs file there,
 * so every expected answer can be spelled out from that tree. Each test goes through the shared
 * synchronous call helper except the last one. That test calls invoke directly to show that a host
 * with no task runtime answers before invoke returns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "okno/plugins.hpp"
#include "plugin_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using okno::Json;
using plugin_test::args;
using plugin_test::call;
using plugin_test::refusal;

// Members are built in declaration order, so home_ has already set HOME and the config, data and
// cache variables before the constructor body runs setup.
class PathPlugin : public ::testing::Test {
 protected:
  PathPlugin() {
    host_.identifier = plugin_test::kIdentifier;  // no runtime: answers inline
    EXPECT_TRUE(plugin_->setup(host_).ok());
    const std::string r = home_.root().string();
    // XDG_RUNTIME_DIR and TMPDIR are set here and cleared in the destructor, so codes 22 and 12
    // answer inside the temporary tree.
    setenv("XDG_RUNTIME_DIR", (r + "/run").c_str(), 1);
    setenv("TMPDIR", (r + "/tmp").c_str(), 1);
    // With XDG_BIN_HOME unset, code 19 falls back to $HOME/.local/bin.
    unsetenv("XDG_BIN_HOME");
    fs::create_directories(home_.root() / "config");
    // Each user folder gets a short, distinct name under $HOME. For example, XDG_MUSIC_DIR makes
    // code 1 answer root/home/Mus.
    std::ofstream(home_.root() / "config" / "user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\nXDG_TEMPLATES_DIR=\"$HOME/Tpl\"\n"
           "XDG_PUBLICSHARE_DIR=\"$HOME/Pub\"\nXDG_DOCUMENTS_DIR=\"$HOME/Doc\"\nXDG_MUSIC_DIR=\"$HOME/Mus\"\n"
           "XDG_PICTURES_DIR=\"$HOME/Pic\"\nXDG_VIDEOS_DIR=\"$HOME/Vid\"\n";
  }
  ~PathPlugin() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
  }
  // Sends the object as the JSON arguments of resolve_directory and returns its single answer.
  okno::CommandAnswer resolve(Json a) { return call(*plugin_, "resolve_directory", args(std::move(a))); }

  plugin_test::TempHome home_;
  okno::PluginHost host_;
  std::unique_ptr<okno::Plugin> plugin_ = okno::plugins::make_path_plugin();
};

TEST_F(PathPlugin, EveryCodeNamesItsFolder) {
  const std::string r = home_.root().string(), h = r + "/home", id = plugin_test::kIdentifier;
  // Code 11 names the folder that holds the running test binary, found through /proc/self/exe.
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  // The array is indexed by code, and entry 0 is only a placeholder because the loop starts at 1.
  // Codes 4 and 5 both give the data home, 13 and 14 the app's config folder, and 15 and 16 the
  // app's data folder.
  const std::string expected[24] = {
      "",
      h + "/Mus",
      r + "/cache",
      r + "/config",
      r + "/data",
      r + "/data",
      h + "/Doc",
      h + "/Down",
      h + "/Pic",
      h + "/Pub",
      h + "/Vid",
      exe_dir,
      r + "/tmp",
      r + "/config/" + id,
      r + "/config/" + id,
      r + "/data/" + id,
      r + "/data/" + id,
      r + "/data/" + id + "/logs",
      h + "/Desk",
      h + "/.local/bin",
      r + "/data/fonts",
      h,
      r + "/run",
      h + "/Tpl",
  };
  for (int code = 1; code <= 23; ++code) {
    auto a = resolve({{"directory", code}});
    EXPECT_FALSE(a.refused()) << code << ": " << a.refusal;
    EXPECT_EQ(a.json, expected[code]) << "code " << code;
  }
  // Codes 13 and 15 name these folders, yet resolving them must leave the disk untouched.
  EXPECT_FALSE(fs::exists(home_.app_config())) << "resolving creates nothing";
  EXPECT_FALSE(fs::exists(home_.app_local_data()));
}

TEST_F(PathPlugin, FolderlessCodesAnswerUnknownPath) {
  // With no runtime variable and no user-dirs.dirs, the user-folder codes (1, 6 to 10 and 23) and
  // the runtime code 22 have nothing to name, so they are refused.
  unsetenv("XDG_RUNTIME_DIR");
  fs::remove(home_.root() / "config" / "user-dirs.dirs");
  for (int code : {1, 6, 7, 8, 9, 10, 22, 23})
    EXPECT_EQ(refusal(resolve({{"directory", code}})), "unknown path") << code;
}

TEST_F(PathPlugin, PathIsJoinedWithoutATrailingSeparator) {
  const std::string data = home_.app_local_data().string();
  EXPECT_EQ(resolve({{"directory", 15}, {"path", "timer.db"}}).json, data + "/timer.db");
  // A trailing slash in path is dropped, so "a/b/" joins to data/a/b.
  EXPECT_EQ(resolve({{"directory", 15}, {"path", "a/b/"}}).json, data + "/a/b");
  // An empty path and a null path both answer the base folder itself.
  EXPECT_EQ(resolve({{"directory", 15}, {"path", ""}}).json, data);
  EXPECT_EQ(resolve({{"directory", 15}, {"path", nullptr}}).json, data);
}

TEST_F(PathPlugin, ArgumentsAreChecked) {
  const std::string bad = "invalid args `directory` for command `resolve_directory`: ";
  // Each pair holds the arguments and the exact refusal text. The cases cover a missing key,
  // out-of-range integers, and wrong JSON types for directory, then a non-string path.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "command resolve_directory missing required key directory"},
      {{{"path", "x"}}, "command resolve_directory missing required key directory"},
      {{{"directory", 0}}, bad + "invalid value: integer `0`, expected a BaseDir code from 1 to 23"},
      {{{"directory", 24}}, bad + "invalid value: integer `24`, expected a BaseDir code from 1 to 23"},
      {{{"directory", -1}}, bad + "invalid value: integer `-1`, expected a BaseDir code from 1 to 23"},
      {{{"directory", "15"}}, bad + "invalid type: string \"15\", expected a BaseDir code from 1 to 23"},
      {{{"directory", 15.5}},
       bad + "invalid type: floating point `15.5`, expected a BaseDir code from 1 to 23"},
      {{{"directory", nullptr}}, bad + "invalid type: null, expected a BaseDir code from 1 to 23"},
      {{{"directory", 15}, {"path", 3}},
       "invalid args `path` for command `resolve_directory`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& [a, text] : cases) EXPECT_EQ(refusal(resolve(a)), text) << a.dump();
  // A command the plugin lacks is refused under its full name, plugin:path|join.
  EXPECT_EQ(refusal(call(*plugin_, "join", args(Json::object()))),
            "command plugin:path|join is not implemented");
}

// The host has no runtime, so the responder runs on the caller's thread before invoke returns. The
// counter is therefore already 1 when checked, with no waiting.
TEST_F(PathPlugin, AnswersBeforeInvokeReturns) {
  okno::CommandCall c;
  c.plugin = "path";
  c.command = "resolve_directory";
  c.fullName = "plugin:path|resolve_directory";
  c.body.json = {{"directory", 13}};
  int answers = 0;
  plugin_->invoke(std::move(c), [&](okno::CommandAnswer a) {
    ++answers;
    EXPECT_EQ(a.json, home_.app_config().string());
  });
  EXPECT_EQ(answers, 1);
}

}  // namespace
