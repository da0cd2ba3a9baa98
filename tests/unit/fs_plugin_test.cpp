#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs_paths.hpp"
#include "okno/plugins.hpp"
#include "plugin_test_support.hpp"
#include "plugin_support.hpp"
#include "tikora/access.hpp"

namespace {

namespace fs = std::filesystem;
using okno::Json;
using plugin_test::args;
using plugin_test::call;
using plugin_test::raw;
using plugin_test::refusal;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class FsPlugin : public ::testing::Test {
 protected:
  FsPlugin() {
    host_.runtime = &runtime_;
    host_.scopes = checker_.get();
    host_.identifier = plugin_test::kIdentifier;
    plugin_->setup(host_);
    config_ = home_.app_config();
    fs::create_directories(config_);
    fs::create_directories(home_.app_local_data());
  }

  okno::CommandAnswer read(const std::string& path, Json options = {{"baseDir", 13}}) {
    Json a = {{"path", path}};
    if (!options.is_null()) a["options"] = std::move(options);
    return call(*plugin_, "read_text_file", args(std::move(a)));
  }
  std::string read_bytes(const std::string& path, Json options = {{"baseDir", 13}}) {
    auto a = read(path, std::move(options));
    EXPECT_EQ(a.kind, okno::CommandAnswer::Kind::Raw) << refusal(a);
    return std::string(a.raw.begin(), a.raw.end());
  }
  okno::CommandAnswer write(const std::string& bytes, const std::string& path,
                            const std::string& options = R"({"baseDir":13})") {
    return call(*plugin_, "write_text_file", raw(bytes, {{"path", path}, {"options", options}}));
  }

  plugin_test::TempHome home_;
  okno::TaskRuntime runtime_{4};
  std::unique_ptr<okno::AccessChecker> checker_ = tikora::make_access_checker();
  okno::PluginHost host_;
  std::unique_ptr<okno::Plugin> plugin_ = okno::make_fs_plugin();
  fs::path config_;
};

TEST_F(FsPlugin, BytesTravelUnchangedBothWays) {
  const std::string bytes = "\xEF\xBB\xBF[sound]\nsound_id = \"a\xFF\xC3(\"\n";  // BOM and invalid UTF-8
  auto w = write(bytes, "config.toml");
  ASSERT_FALSE(w.refused()) << w.refusal;
  EXPECT_TRUE(w.json.is_null());
  EXPECT_EQ(slurp(config_ / "config.toml"), bytes);
  EXPECT_EQ(read_bytes("config.toml"), bytes);
  EXPECT_EQ(read_bytes((config_ / "config.toml").string(), nullptr), bytes);
  EXPECT_EQ(read_bytes("file://" + (config_ / "config.toml").string(), nullptr), bytes);
}

TEST_F(FsPlugin, ReadRefusalsNameTheAbsolutePath) {
  const std::string cfg = config_.string();
  EXPECT_EQ(refusal(read("missing.toml")),
            "failed to open file at path: " + cfg + "/missing.toml with error: No such file or directory");
  EXPECT_EQ(refusal(read("")), "failed to read file as text at path: " + cfg + "/ with error: Is a directory");
  put(home_.app_local_data() / "x.toml", "x");
  const std::pair<std::string, Json> forbidden[] = {
      {"sub/x.toml", {{"baseDir", 13}}},
      {"x.toml", {{"baseDir", 15}}},
      {"C:/x.toml", {{"baseDir", 13}}},  // a drive letter is no scheme: a subdirectory here
      {"./x/./y", {{"baseDir", 13}}},
  };
  for (const auto& [path, options] : forbidden) {
    const auto dir = options["baseDir"] == 13 ? config_ : home_.app_local_data();
    EXPECT_EQ(refusal(read(path, options)), "forbidden path: " + (dir / path).lexically_normal().string());
  }
  EXPECT_EQ(refusal(read("config.toml", nullptr)),
            "forbidden path: " + (fs::current_path() / "config.toml").string());
  EXPECT_EQ(refusal(read("", nullptr)), "forbidden path: ");  // names no file without a base directory
}

TEST_F(FsPlugin, ReadArgumentsAreChecked) {
  const std::string invalid_path = "invalid args `path` for command `read_text_file`: ";
  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      {{{"options", {{"baseDir", 13}}}}, "command read_text_file missing required key path"},
      {{{"path", 7}}, invalid_path + "invalid type: integer `7`, expected a string"},
      {{{"path", "x"}, {"options", {{"baseDir", 99}}}},
       "invalid args `options` for command `read_text_file`: baseDir: invalid value: integer `99`, expected a "
       "BaseDir code from 1 to 23"},
      {{{"path", "x"}, {"options", "13"}},
       "invalid args `options` for command `read_text_file`: invalid type: string \"13\", expected a map"},
      {{{"path", "../config.toml"}, {"options", {{"baseDir", 13}}}},
       invalid_path + "path ../config.toml must not contain a parent-directory (..) component"},
      {{{"path", "https://example.com/config.toml"}},
       invalid_path + "URL https://example.com/config.toml is not a file: URL"},
      {{{"path", "file://server/share/config.toml"}},
       invalid_path + "URL file://server/share/config.toml does not name a local file"},
  };
  for (auto& c : cases) EXPECT_EQ(refusal(call(*plugin_, "read_text_file", args(c.args))), c.text) << c.args.dump();
  EXPECT_EQ(refusal(call(*plugin_, "mkdir", args({{"path", "x"}}))), "command plugin:fs|mkdir is not implemented");
}

TEST_F(FsPlugin, WriteReplacesAppendsOrCreatesAsAsked) {
  const auto file = config_ / "config.toml";
  put(file, "a much longer old content\n");
  ASSERT_FALSE(write("new", "config.toml").refused());
  EXPECT_EQ(slurp(file), "new");
  ASSERT_FALSE(write("+more", "config.toml", R"({"baseDir":13,"append":true})").refused());
  EXPECT_EQ(slurp(file), "new+more");
  EXPECT_EQ(refusal(write("x", "config.toml", R"({"baseDir":13,"createNew":true})")),
            "failed to open file at path: " + file.string() + " with error: File exists");
  EXPECT_EQ(slurp(file), "new+more");
  EXPECT_EQ(refusal(write("x", "absent.toml", R"({"baseDir":13,"create":false})")),
            "failed to open file at path: " + (config_ / "absent.toml").string() +
                " with error: No such file or directory");
  EXPECT_FALSE(fs::exists(config_ / "absent.toml"));
  ASSERT_FALSE(write("n", "fresh.toml", R"({"baseDir":13,"createNew":true})").refused());
  EXPECT_EQ(slurp(config_ / "fresh.toml"), "n");
}

TEST_F(FsPlugin, WriteIntoAMissingDirectoryCreatesNothing) {
  fs::remove_all(config_);
  EXPECT_EQ(refusal(write("x", "config.toml")), "failed to open file at path: " + (config_ / "config.toml").string() +
                                                     " with error: No such file or directory");
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(FsPlugin, WritePayloadAndHeadersAreChecked) {
  const std::string cfg = config_.string();
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", args({{"path", "x"}}))), "unexpected invoke body");
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", args(Json::array({1, 256})))), "unexpected invoke body");
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", raw("x", {{"options", R"({"baseDir":13})"}}))),
            "missing file path");
  EXPECT_EQ(refusal(write("x", "bad%FF.toml")), "path is not a valid UTF-8");
  EXPECT_EQ(refusal(write("x", "..%2Fescape.toml")),
            "path ../escape.toml must not contain a parent-directory (..) component");
  EXPECT_EQ(refusal(write("x", "deeper%2Fx.toml")), "forbidden path: " + cfg + "/deeper/x.toml");
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", raw("x", {{"path", ""}}))), "forbidden path: ");

  // A JSON array of byte values is a payload too; a broken escape stays literal.
  okno::Json bytes = okno::Json::array({104, 105});
  auto a = call(*plugin_, "write_text_file",
                {okno::InvokeBody{okno::InvokeBody::Kind::Json, bytes, {}},
                 {{"path", "%zz%C3%A9.toml"}, {"options", R"({"baseDir":13})"}}});
  ASSERT_FALSE(a.refused()) << a.refusal;
  EXPECT_EQ(slurp(config_ / "%zz\xC3\xA9.toml"), "hi");
}

TEST_F(FsPlugin, UnreadableOptionsTakeTheDefaults) {
  const auto file = config_ / "config.toml";
  put(file, "old content");
  const std::string encoded = "file%3A%2F%2F" + config_.string() + "%2Fconfig.toml";
  for (const std::string garbage : {"", "not json{", "null"}) {
    ASSERT_FALSE(write("v", encoded, garbage).refused()) << garbage;
    EXPECT_EQ(slurp(file), "v");  // emptied first: no append
  }
  ASSERT_FALSE(call(*plugin_, "write_text_file", raw("w", {{"path", encoded}})).refused());
  EXPECT_EQ(slurp(file), "w");
  // Readable JSON that is no valid options object is refused, file untouched.
  EXPECT_EQ(refusal(write("x", "config.toml", R"({"baseDir":13,"createNew":"yes"})")),
            "invalid args `options` for command `write_text_file`: createNew: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(slurp(file), "w");
  EXPECT_EQ(refusal(write("x", "config.toml", "garbage")),
            "forbidden path: " + (fs::current_path() / "config.toml").string())
      << "no base directory without readable options";
}

TEST(FsPaths, TextBecomesAPathOrAReason) {
  const std::pair<const char*, const char*> paths[] = {
      {"config.toml", "config.toml"},
      {"/abs/x.toml", "/abs/x.toml"},
      {"C:/x/y", "C:/x/y"},
      {"file:///a/b.txt", "/a/b.txt"},
      {"file://localhost/a/b%20c.txt", "/a/b c.txt"},
      {"FILE:/a/./b/../c", "/a/c"},
      {"file:///a/%2e%2E/c", "/c"},
      {"file:///a/b?x=1#frag", "/a/b"},
      {"file:\\a\\b", "/a/b"},
      {"file:///a/", "/a/"},
      {"file:///a/..", "/"},
  };
  for (const auto& [text, path] : paths) {
    try {
      EXPECT_EQ(okno::plugins::file_path_from_text(text).string(), path) << text;
    } catch (const okno::plugins::Refusal& r) {
      ADD_FAILURE() << text << ": " << r.what();
    }
  }
  const std::pair<std::string, const char*> refused[] = {
      {"http://x/y", "URL http://x/y is not a file: URL"},
      {"a/../b", "path a/../b must not contain a parent-directory (..) component"},
      {"..", "path .. must not contain a parent-directory (..) component"},
      {"file:///a/%2F/b", "URL file:///a/%2F/b has an encoded separator or NUL character in its path"},
      {std::string("a\0b", 3), "path contains a NUL character"},
  };
  for (const auto& [text, reason] : refused) {
    try {
      ADD_FAILURE() << text << " gave " << okno::plugins::file_path_from_text(text);
    } catch (const okno::plugins::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), reason);
    }
  }
}

}  // namespace
