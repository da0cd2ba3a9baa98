/*
 * Unit tests drive the fs plugin's read_text_file and write_text_file commands through a fixture
 * that sets the plugin up against a temporary home, a task runtime and an access checker, then
 * compare exact refusal texts and the bytes left on disk. Small helpers read, write and list files
 * directly so each test can see what the plugin did. RAII guards mount a tiny tmpfs, lower the
 * file-size limit or release a blocked FIFO, so failure paths can be exercised. The tests cover
 * replacement semantics, refusal of non-regular files and of links leading out, sweeping of
 * leftover new files, concurrent readers and a rename race, and the text-to-path parser.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/plugin_support.hpp"
#include "fs/new_file.hpp"
#include "fs/open.hpp"
#include "fs/paths.hpp"
#include "fs/scope.hpp"
#include "okno/plugins.hpp"
#include "plugin_test_support.hpp"
#include "tikora/access.hpp"

namespace {

namespace fs = std::filesystem;
using okno::Json;
using plugin_test::args;
using plugin_test::call;
using plugin_test::raw;
using plugin_test::refusal;

// Reads in binary mode, so a BOM or invalid UTF-8 comes back byte for byte; the range ends at end
// of stream.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ofstream truncates first; the temporary stream is flushed and closed at the end of the
// statement, before the next line runs.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Content as a failure shows it: long content by its size and ends.
std::string shown(const std::string& content) {
  // Content of 80 bytes or fewer is shown whole; a 100-byte content shows as "100 bytes: " plus
  // its first 20 bytes, "..." and its last 20.
  if (content.size() <= 80) return content;
  return std::to_string(content.size()) + " bytes: " + content.substr(0, 20) + "..." +
         content.substr(content.size() - 20);
}

// Sorted, so comparisons with expected lists do not depend on the order in which the directory is
// iterated.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary home, a runtime, an access checker and a newly made fs plugin.
// Members are built in declaration order, so home_, runtime_, checker_ and plugin_ all exist
// before the constructor body wires them into host_ and calls setup.
class FsPlugin : public ::testing::Test {
 public:
  // setup must succeed; it runs before the config and local-data folders are created, and the
  // tests expect the scope to be decoded on the first call, not here.
  FsPlugin() {
    host_.runtime = &runtime_;
    host_.scopes = checker_.get();
    host_.identifier = plugin_test::kIdentifier;
    EXPECT_TRUE(plugin_->setup(host_).ok());
    config_ = home_.app_config();
    fs::create_directories(config_);
    fs::create_directories(home_.app_local_data());
  }

  // baseDir 13 is the code these tests resolve against config_. Passing nullptr leaves out the
  // options key, so the path is taken as absolute, a file URL, or relative to the current
  // directory.
  okno::CommandAnswer read(const std::string& path, Json options = {{"baseDir", 13}}) {
    Json a = {{"path", path}};
    if (!options.is_null()) a["options"] = std::move(options);
    return call(*plugin_, "read_text_file", args(std::move(a)));
  }
  // A refused answer records a failure without aborting the test; the string is then built from
  // whatever raw holds.
  std::string read_bytes(const std::string& path, Json options = {{"baseDir", 13}}) {
    auto a = read(path, std::move(options));
    EXPECT_EQ(a.kind, okno::CommandAnswer::Kind::Raw) << refusal(a);
    return std::string(a.raw.begin(), a.raw.end());
  }
  // The bytes travel as a raw invoke body. Path and options travel as header values, and options
  // is JSON text rather than an object, which is what lets later tests send unreadable options.
  okno::CommandAnswer write(const std::string& bytes, const std::string& path,
                            const std::string& options = R"({"baseDir":13})") {
    return call(*plugin_, "write_text_file", raw(bytes, {{"path", path}, {"options", options}}));
  }

 protected:
  plugin_test::TempHome home_;
  okno::TaskRuntime runtime_{4};
  std::unique_ptr<okno::AccessChecker> checker_ = tikora::make_access_checker().value();
  okno::PluginHost host_;
  std::unique_ptr<okno::Plugin> plugin_ = okno::plugins::make_fs_plugin();
  fs::path config_;
};

TEST_F(FsPlugin, BytesTravelUnchangedBothWays) {
  const std::string bytes = "\xEF\xBB\xBF[sound]\nsound_id = \"a\xFF\xC3(\"\n";  // BOM and invalid UTF-8
  auto w = write(bytes, "config.toml");
  ASSERT_FALSE(w.refused()) << w.refusal;
  // A successful write answers with null JSON, not with content.
  EXPECT_TRUE(w.json.is_null());
  EXPECT_EQ(slurp(config_ / "config.toml"), bytes);
  EXPECT_EQ(read_bytes("config.toml"), bytes);
  EXPECT_EQ(read_bytes((config_ / "config.toml").string(), nullptr), bytes);
  EXPECT_EQ(read_bytes("file://" + (config_ / "config.toml").string(), nullptr), bytes);
}

// Refusals name the absolute path built from the base folder, even for a missing file or for the
// empty path, which names the folder itself.
TEST_F(FsPlugin, ReadRefusalsNameTheAbsolutePath) {
  const std::string cfg = config_.string();
  EXPECT_EQ(refusal(read("missing.toml")),
            "failed to open file at path: " + cfg + "/missing.toml with error: No such file or directory");
  EXPECT_EQ(refusal(read("")),
            "failed to read file as text at path: " + cfg + "/ with error: Is a directory");
  // x.toml exists in local data, so the baseDir 15 case is refused by scope, not because the file
  // is missing.
  put(home_.app_local_data() / "x.toml", "x");
  const std::pair<std::string, Json> forbidden[] = {
      {"sub/x.toml", {{"baseDir", 13}}},
      {"x.toml", {{"baseDir", 15}}},
      {"C:/x.toml", {{"baseDir", 13}}},  // a drive letter is no scheme: a subdirectory here
      {"./x/./y", {{"baseDir", 13}}},
  };
  for (const auto& [path, options] : forbidden) {
    // The expected text is the base folder joined with the path and lexically normalized; for
    // example ./x/./y under config_ becomes config_/x/y.
    const auto dir = options["baseDir"] == 13 ? config_ : home_.app_local_data();
    EXPECT_EQ(refusal(read(path, options)), "forbidden path: " + (dir / path).lexically_normal().string());
  }
  // Without options a relative path resolves against the process's current directory, which lies
  // outside the granted scope.
  EXPECT_EQ(refusal(read("config.toml", nullptr)),
            "forbidden path: " + (fs::current_path() / "config.toml").string());
  EXPECT_EQ(refusal(read("", nullptr)), "forbidden path: ");  // names no file without a base directory
}

// Each malformed argument set must be rejected with its exact parser text; the dumped args label
// any failing case.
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
  for (auto& c : cases)
    EXPECT_EQ(refusal(call(*plugin_, "read_text_file", args(c.args))), c.text) << c.args.dump();
  // A command the plugin lacks is refused by its full name, not with an argument error.
  EXPECT_EQ(refusal(call(*plugin_, "mkdir", args({{"path", "x"}}))),
            "command plugin:fs|mkdir is not implemented");
}

// Covers each open flag: the default truncates, append adds, createNew fails on an existing file
// and leaves it alone, and create false fails on a missing file without making it.
TEST_F(FsPlugin, WriteReplacesAppendsOrCreatesAsAsked) {
  const auto file = config_ / "config.toml";
  // The old content is longer than the new, so a write that did not truncate would leave trailing
  // bytes behind.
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

// Removing the config folder checks that a write creates no parent directories on its way.
TEST_F(FsPlugin, WriteIntoAMissingDirectoryCreatesNothing) {
  fs::remove_all(config_);
  EXPECT_EQ(refusal(write("x", "config.toml")),
            "failed to open file at path: " + (config_ / "config.toml").string() +
                " with error: No such file or directory");
  EXPECT_FALSE(fs::exists(config_));
}

// Write takes its payload only as raw bytes or a JSON byte array, and its path percent-encoded in
// a header. Decoding happens before the .. and scope checks, so an encoded slash cannot smuggle in
// a parent or a subfolder.
TEST_F(FsPlugin, WritePayloadAndHeadersAreChecked) {
  const std::string cfg = config_.string();
  // An object body is no payload, and neither is an array holding 256, which is outside the byte
  // range.
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", args({{"path", "x"}}))), "unexpected invoke body");
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", args(Json::array({1, 256})))),
            "unexpected invoke body");
  // Options are given but the path header is absent.
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", raw("x", {{"options", R"({"baseDir":13})"}}))),
            "missing file path");
  // %FF decodes to a byte that is not valid UTF-8, so the path is refused.
  EXPECT_EQ(refusal(write("x", "bad%FF.toml")), "path is not a valid UTF-8");
  EXPECT_EQ(refusal(write("x", "..%2Fescape.toml")),
            "path ../escape.toml must not contain a parent-directory (..) component");
  EXPECT_EQ(refusal(write("x", "deeper%2Fx.toml")), "forbidden path: " + cfg + "/deeper/x.toml");
  // An empty path header with no options names no file at all.
  EXPECT_EQ(refusal(call(*plugin_, "write_text_file", raw("x", {{"path", ""}}))), "forbidden path: ");

  // A JSON array of byte values is a payload too; a broken escape stays literal.
  okno::Json bytes = okno::Json::array({104, 105});
  // The body is built directly as JSON: 104 and 105 are the bytes of "hi". %zz is no valid escape
  // and stays as typed, while %C3%A9 decodes to two bytes.
  auto a = call(*plugin_, "write_text_file",
                {okno::InvokeBody{okno::InvokeBody::Kind::Json, bytes, {}},
                 {{"path", "%zz%C3%A9.toml"}, {"options", R"({"baseDir":13})"}}});
  ASSERT_FALSE(a.refused()) << a.refusal;
  EXPECT_EQ(slurp(config_ / "%zz\xC3\xA9.toml"), "hi");
}

// Options that are empty, do not parse, or parse as null fall back to the defaults: truncate and
// no base directory. The path must then be absolute, here an encoded file URL.
TEST_F(FsPlugin, UnreadableOptionsTakeTheDefaults) {
  const auto file = config_ / "config.toml";
  put(file, "old content");
  // The whole URL is percent-encoded, slashes included, as a header value would carry it.
  const std::string encoded = "file%3A%2F%2F" + config_.string() + "%2Fconfig.toml";
  // Each round must truncate the old content to "v"; an append would grow the file instead.
  for (const std::string garbage : {"", "not json{", "null"}) {
    ASSERT_FALSE(write("v", encoded, garbage).refused()) << garbage;
    EXPECT_EQ(slurp(file), "v");  // emptied first: no append
  }
  // Leaving out the options header behaves like unreadable options.
  ASSERT_FALSE(call(*plugin_, "write_text_file", raw("w", {{"path", encoded}})).refused());
  EXPECT_EQ(slurp(file), "w");
  // Readable JSON that is no valid options object is refused, file untouched.
  EXPECT_EQ(refusal(write("x", "config.toml", R"({"baseDir":13,"createNew":"yes"})")),
            "invalid args `options` for command `write_text_file`: createNew: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(slurp(file), "w");
  // Unreadable options drop the base directory, so a bare relative name resolves against the
  // current directory and is refused.
  EXPECT_EQ(refusal(write("x", "config.toml", "garbage")),
            "forbidden path: " + (fs::current_path() / "config.toml").string())
      << "no base directory without readable options";
}

// A replaced file keeps its existing mode rather than a default one; a new file gets the requested
// mode minus the umask.
TEST_F(FsPlugin, AReplacedFileKeepsItsModeAndANewOneTakesTheAskedMode) {
  const auto file = config_ / "config.toml";
  put(file, "old");
  fs::permissions(file, fs::perms(0640));
  ASSERT_FALSE(write("new", "config.toml").refused());
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(static_cast<int>(fs::status(file).permissions()), 0640);

  // umask can only be read by setting it, so it is set to 022 and restored at once.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  // 384 is the decimal form of octal 0600, since JSON has no octal literals.
  ASSERT_FALSE(write("n", "fresh.toml", R"({"baseDir":13,"mode":384})").refused());  // 0600
  EXPECT_EQ(static_cast<int>(fs::status(config_ / "fresh.toml").permissions()), 0600 & ~umask);
  // No temporary file is left next to the two results.
  EXPECT_EQ(names_in(config_), (std::vector<std::string>{"config.toml", "fresh.toml"}));
}

// A small tmpfs mounted on a folder while it lives (root with mount rights only).
class SmallDisk {
 public:
  // Mounting over the folder hides whatever it held until unmount. On failure errno is kept, so
  // the test can report why it skipped.
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = errno;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    // MNT_DETACH unmounts lazily, so teardown succeeds even if a descriptor on the mount is still
    // open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// A limit on the size of the files this process writes, while it lives. The
// program ignores SIGXFSZ; so does this process.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, and the hard one is kept, so the destructor can restore it.
  // With SIGXFSZ ignored, an oversize write fails with "File too large" instead of ending the
  // process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the saved limits, whether or not setting the new one succeeded.
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

// Under a fault every write of 1 MiB fails with reason: replacing, appending
// to or creating a file. The old content stays whole, nothing is left behind,
// and a write that fits works afterwards.
void expect_failed_writes_keep_the_old_content(FsPlugin& t, const fs::path& config, const char* reason) {
  const auto file = config / "config.toml";
  const std::string old = "[sound]\nsound_id = \"alarm_beep\"\n";
  // 1 MiB is far above the 64 KiB both callers allow, so every write fails part way through.
  const std::string big(1 << 20, 'x');
  const auto failure = [&](const fs::path& p) {
    return "failed to write bytes to file at path: " + p.string() + " with error: " + reason;
  };
  // The caller must have written this exact content before calling.
  ASSERT_EQ(slurp(file), old);
  // Every mode that targets the existing file must fail with the write error and leave the old
  // content whole. For the default and create false modes, the new bytes therefore cannot go into
  // the file in place.
  for (const char* options :
       {R"({"baseDir":13})", R"({"baseDir":13,"append":true})", R"({"baseDir":13,"create":false})"}) {
    EXPECT_EQ(refusal(t.write(big, "config.toml", options)), failure(file)) << options;
    EXPECT_EQ(shown(slurp(file)), old) << options;
  }
  // The same holds for a name that does not exist yet: the failed create may leave no partial or
  // temporary file.
  for (const char* options :
       {R"({"baseDir":13})", R"({"baseDir":13,"createNew":true})", R"({"baseDir":13,"append":true})"})
    EXPECT_EQ(refusal(t.write(big, "fresh.toml", options)), failure(config / "fresh.toml")) << options;
  EXPECT_EQ(names_in(config), std::vector<std::string>{"config.toml"}) << "nothing is left behind";
  // A write that fits still succeeds afterwards, so the failures left nothing that blocks later
  // writes.
  ASSERT_FALSE(t.write("new", "config.toml").refused());
  EXPECT_EQ(slurp(file), "new");
}

TEST_F(FsPlugin, AFullDiskLeavesTheOldContentWhole) {
  // Mounting hides the folder's content, so the config file is written only after the mount.
  const SmallDisk disk(config_, "64k");
  if (!disk.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(disk.error())
                 << "); this needs root with mount rights";
  put(config_ / "config.toml", "[sound]\nsound_id = \"alarm_beep\"\n");
  expect_failed_writes_keep_the_old_content(*this, config_, "No space left on device");
}

TEST_F(FsPlugin, AFileSizeLimitLeavesTheOldContentWhole) {
  put(config_ / "config.toml", "[sound]\nsound_id = \"alarm_beep\"\n");
  // 64 << 10 is 64 KiB, below the 1 MiB test writes and above the small old content.
  const FileSizeLimit limit(64 << 10);
  ASSERT_TRUE(limit.set());
  expect_failed_writes_keep_the_old_content(*this, config_, "File too large");
}

// The extended attribute name of an ACL, and one in its stored form: the
// owner's, group's and others' entries of mode, plus the users given.
constexpr const char* kAccessAcl = "system.posix_acl_access";
// Serializes a version word, then 8-byte entries of tag, permission and id in host byte order.
// Named-user entries sit between owner and owning group, and a mask entry equal to the group bits
// is added only when users are given. For example, acl(0640, {{4321, 4}}) gives owner 6, user 4321
// with 4, group 4, mask 4 and others 0.
std::string acl(mode_t mode, const std::vector<std::pair<uid_t, int>>& users = {}) {
  std::string out;
  const auto add = [&](std::uint16_t tag, int perm, std::uint32_t id) {
    const std::uint16_t p = static_cast<std::uint16_t>(perm);
    out.append(reinterpret_cast<const char*>(&tag), 2);
    out.append(reinterpret_cast<const char*>(&p), 2);
    out.append(reinterpret_cast<const char*>(&id), 4);
  };
  // none fills the id field of every entry that names no user.
  const std::uint32_t version = 2, none = 0xFFFFFFFF;
  out.append(reinterpret_cast<const char*>(&version), 4);
  add(0x01, (mode >> 6) & 7, none);  // owner
  for (const auto& [uid, perm] : users) add(0x02, perm, uid);
  add(0x04, (mode >> 3) & 7, none);                      // owning group
  if (!users.empty()) add(0x10, (mode >> 3) & 7, none);  // mask
  add(0x20, mode & 7, none);                             // others
  return out;
}

// Returns nullopt when getxattr fails, whether the attribute is absent, unsupported, or longer
// than 256 bytes.
std::optional<std::string> attribute(const fs::path& p, const char* name) {
  char value[256];
  const ssize_t n = ::getxattr(p.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// What a write in place would keep of the replaced file: its extended
// attributes, its ACL and owner, its mode without set-user-ID and
// set-group-ID (kept without group execution, where it marks locking). A
// folder's default ACL does not come in place of the file's own.
TEST_F(FsPlugin, AReplacedFileKeepsWhatAWriteInPlaceKeeps) {
  const auto file = config_ / "config.toml";
  put(file, "old");
  // Skips where user extended attributes are not supported; the ACL set next is then required to
  // work.
  if (::setxattr(file.c_str(), "user.origin", "editor", 6, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  const std::string granted = acl(0640, {{4321, 4}});
  ASSERT_EQ(::setxattr(file.c_str(), kAccessAcl, granted.data(), granted.size(), 0), 0)
      << std::strerror(errno);
  // Only root can chown to arbitrary ids, so ownership is set and checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  ASSERT_FALSE(write("new", "config.toml").refused());
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(attribute(file, "user.origin"), "editor");
  EXPECT_EQ(attribute(file, kAccessAcl), granted);
  EXPECT_EQ(static_cast<int>(fs::status(file).permissions()), 0640);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (root) {
    EXPECT_TRUE(st.st_uid == 4321 && st.st_gid == 4322) << st.st_uid << ":" << st.st_gid;
  }

  // Each pair is a mode before and after a rewrite. Set-user-ID and set-group-ID are dropped, so
  // 06755 becomes 0755, except in 02640, where group execute is off and the set-group-ID bit is
  // kept.
  const std::pair<mode_t, mode_t> modes[] = {{06755, 0755}, {04600, 0600}, {02750, 0750}, {02640, 02640}};
  for (const auto& [before, after] : modes) {
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    ASSERT_FALSE(write("again", "config.toml").refused());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, after) << std::oct << before;
  }

  // With this default ACL on the folder, a newly created file would inherit an access ACL; its
  // absence after the write shows the replaced file's own state (none) was kept.
  const std::string inherited = acl(0750, {{4321, 7}});
  put(config_ / "plain.toml", "old");
  ASSERT_EQ(::setxattr(config_.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0),
            0);
  ASSERT_FALSE(write("new", "plain.toml").refused());
  EXPECT_EQ(attribute(config_ / "plain.toml", kAccessAcl), std::nullopt);
  EXPECT_EQ(names_in(config_), (std::vector<std::string>{"config.toml", "plain.toml"}));
}

// A write's new file cannot be reached by the page under any name it may
// carry, nor through a link.
TEST_F(FsPlugin, NewFileNamesAreOutOfReach) {
  // A name in the shape the leftover test gives to files of a writer in this process. The prefix
  // is refused in any letter case, and so is a link to such a file.
  const std::string named = ".okno-write-" + std::to_string(::getpid()) + "-0";
  put(config_ / named, "being written");
  fs::create_symlink(named, config_ / "alias.toml");
  for (const std::string& name : {named, std::string(".OKNO-Write-x"), std::string("alias.toml")}) {
    const std::string forbidden = "forbidden path: " + (config_ / name).string();
    EXPECT_EQ(refusal(read(name)), forbidden) << name;
    for (const char* options :
         {R"({"baseDir":13})", R"({"baseDir":13,"append":true})", R"({"baseDir":13,"createNew":true})"})
      EXPECT_EQ(refusal(write("EVIL", name, options)), forbidden) << name << " " << options;
  }
  // Neither the file nor the link was touched by any refused call.
  EXPECT_EQ(slurp(config_ / named), "being written");
  EXPECT_EQ(names_in(config_), (std::vector<std::string>{named, "alias.toml"}));
}

// Where the file system has no unnamed files, the new file has a random name
// of its own, which goes again whatever the write's end.
TEST_F(FsPlugin, NamedNewFilesLeaveNothingBehind) {
  // Calls write_admitted_file directly so unnamedNewFile can be forced off, taking the path that
  // makes a named new file. A Refusal is caught and returned as its text, and an empty string
  // means success.
  okno::plugins::FsScope scope;
  okno::CommandCall c;
  c.plugin = "fs";
  c.command = "write_text_file";
  c.fullName = "plugin:fs|write_text_file";
  const auto write_named = [&](const std::string& bytes, const char* name,
                               okno::plugins::WriteOptions options) {
    options.unnamedNewFile = false;
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    try {
      okno::plugins::write_admitted_file(scope, host_, c, config_ / name, options, raw);
      return std::string();
    } catch (const okno::plugins::Refusal& r) {
      return std::string(r.what());
    }
  };
  put(config_ / "config.toml", "old");
  ::chmod((config_ / "config.toml").c_str(), 0640);
  EXPECT_EQ(write_named("new", "config.toml", {}), "");
  EXPECT_EQ(slurp(config_ / "config.toml"), "new");
  EXPECT_EQ(static_cast<int>(fs::status(config_ / "config.toml").permissions()), 0640);
  // create_new on a free name must succeed, and a second attempt must fail without changing the
  // file.
  EXPECT_EQ(write_named("fresh", "fresh.toml", {.create_new = true}), "");
  EXPECT_EQ(write_named("x", "fresh.toml", {.create_new = true}),
            "failed to open file at path: " + (config_ / "fresh.toml").string() + " with error: File exists");
  EXPECT_EQ(slurp(config_ / "fresh.toml"), "fresh");
  {
    // The oversize write must fail and remove its named new file; the limit is lifted at the end
    // of the block.
    const FileSizeLimit limit(64 << 10);
    ASSERT_TRUE(limit.set());
    EXPECT_EQ(write_named(std::string(1 << 20, 'x'), "config.toml", {}),
              "failed to write bytes to file at path: " + (config_ / "config.toml").string() +
                  " with error: File too large");
  }
  EXPECT_EQ(slurp(config_ / "config.toml"), "new");
  // Only the two real files remain, so no named new file survived success or failure.
  EXPECT_EQ(names_in(config_), (std::vector<std::string>{"config.toml", "fresh.toml"}));
}

// What a process that ended left behind goes; what a live one is writing,
// or anything else, stays.
TEST_F(FsPlugin, LeftoversOfEndedProcessesAreRemovedAtStart) {
  // The child exits at once and is reaped, so its id gives the prefix of files left by an ended
  // writer.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its id now names no process
  const std::string dead = ".okno-write-" + std::to_string(child) + "-";
  const std::string live = ".okno-write-" + std::to_string(::getpid()) + "-";
  // A folder out of the scope: the sweep the fixture's plugin started at
  // its setup (on a worker, maybe still running) never looks there.
  const fs::path folder = config_.parent_path() / "swept";
  fs::create_directories(folder);
  put(folder / (dead + "0123456789abcdef0123456789abcdef"), "left");
  put(folder / (dead + "7"), "left by an older version");
  put(folder / (dead + "locked"), "its writer holds it");
  put(folder / (live + "0123456789abcdef0123456789abcdef"), "being written");
  put(folder / ".okno-write-x", "no owner");
  put(folder / "config.toml", "kept");
  ASSERT_EQ(::mkfifo((folder / (dead + "fifo")).c_str(), 0600), 0);
  // An exclusive flock stands for a writer still holding the file. The descriptor stays open until
  // the end of the test.
  const int held = ::open((folder / (dead + "locked")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Survivors are the FIFO, which is no regular file, the locked file, the live process's file,
  // the name with no pid, and the unrelated file; the ended writer's other two files go.
  const std::vector<std::string> kept = {".okno-write-x", dead + "fifo", dead + "locked",
                                         live + "0123456789abcdef0123456789abcdef", "config.toml"};
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());

  okno::plugins::remove_new_file_leftovers(folder);
  EXPECT_EQ(names_in(folder), sorted);

  // A start does it for the folders of the granted scope.
  put(config_ / (dead + "1"), "left");
  // A new plugin's setup sweeps the scope's folders on a worker, so the test polls for up to ten
  // seconds for the file to vanish.
  auto started = okno::plugins::make_fs_plugin();
  ASSERT_TRUE(started->setup(host_).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(config_ / (dead + "1")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(config_ / (dead + "1")));
  ::close(held);
}

// Four readers loop while the main thread writes 100 alternating 256 KiB contents. Any answer that
// is refused or matches neither content counts as torn. The last write, at i = 99, is a, hence the
// final check.
TEST_F(FsPlugin, ReadersSeeTheOldOrTheNewContentWhole) {
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  put(config_ / "config.toml", a);
  std::atomic<bool> done = false;
  std::atomic<int> whole = 0, torn = 0;
  std::mutex mu;
  std::string seen;  // the first answer that was neither
  std::vector<std::thread> readers(4);
  for (auto& reader : readers)
    reader = std::thread([&] {
      while (!done) {
        const auto r = read("config.toml");
        const std::string got(r.raw.begin(), r.raw.end());
        if (!r.refused() && (got == a || got == b)) {
          ++whole;
          continue;
        }
        ++torn;
        std::lock_guard lock(mu);
        // Only the first bad answer is kept, so the failure message stays short.
        if (seen.empty()) seen = r.refused() ? r.refusal : std::to_string(got.size()) + " bytes";
      }
    });
  int written = 0;
  // Counts successful writes; all 100 must succeed despite the concurrent readers.
  for (int i = 0; i < 100; ++i) written += write(i % 2 == 0 ? b : a, "config.toml").refused() ? 0 : 1;
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(written, 100);
  EXPECT_EQ(torn, 0) << "of " << (whole + torn) << " reads, first: " << seen;
  EXPECT_GT(whole, 0);
  EXPECT_EQ(slurp(config_ / "config.toml"), a);
}

// Opens the FIFO at path for reading and writing (which never blocks) and
// closes it, unless disarmed first: whatever blocks on the FIFO is then let go,
// so a fault shows as a failed test instead of a hung one.
class FifoRescue {
 public:
  // Members initialize in declaration order, so SIGPIPE is ignored and mu_, cv_ and disarmed_
  // exist before the thread starts. Every 10 seconds without disarming, the thread records a
  // failure and opens the FIFO read-write without blocking; that pairs with an open blocked on
  // either end, then the wait repeats.
  explicit FifoRescue(fs::path fifo)
      : ignore_(::signal(SIGPIPE, SIG_IGN)),  // a let-go writer may find no reader
        thread_([this, fifo = std::move(fifo)] {
          std::unique_lock lock(mu_);
          while (!disarmed_) {
            if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return disarmed_; })) return;
            ADD_FAILURE() << "a call blocked on the FIFO";
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  // disarmed_ is set under the lock before the notify, so the waiting thread cannot miss it; the
  // join then ends the thread.
  ~FifoRescue() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  sighandler_t ignore_;
  std::thread thread_;
};

// Each kind of non-regular file must be refused at open without blocking, for reads and for both
// write modes, with a message naming its type. A directory fails only on read, and a link to
// /dev/null lies outside the scope.
TEST_F(FsPlugin, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  const auto at = [&](const char* name) { return config_ / name; };
  ASSERT_EQ(::mkfifo(at("fifo.toml").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminator before strcpy copies it.
  ASSERT_LT(at("sock.toml").native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, at("sock.toml").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(sock, 1);
  fs::create_directory(at("dir.toml"));
  fs::create_symlink("/dev/null", at("null.toml"));
  // Making a device node needs privilege; without it that case is dropped below.
  const bool device = ::mknod(at("device.toml").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // /dev/null

  struct Case {
    const char* name;
    std::string read, write;
  };
  const auto open_failure = [&](const char* name, const std::string& reason) {
    return "failed to open file at path: " + at(name).string() + " with error: " + reason;
  };
  std::vector<Case> cases = {
      {"fifo.toml", open_failure("fifo.toml", "Not a regular file: a named pipe (FIFO)"),
       open_failure("fifo.toml", "Not a regular file: a named pipe (FIFO)")},
      {"sock.toml", open_failure("sock.toml", "Not a regular file: a socket"),
       open_failure("sock.toml", "Not a regular file: a socket")},
      {"dir.toml",
       "failed to read file as text at path: " + at("dir.toml").string() + " with error: Is a directory",
       open_failure("dir.toml", "Is a directory")},
      {"null.toml", "forbidden path: " + at("null.toml").string(),
       "forbidden path: " + at("null.toml").string()},
  };
  if (device)
    cases.push_back({"device.toml", open_failure("device.toml", "Not a regular file: a character device"),
                     open_failure("device.toml", "Not a regular file: a character device")});
  else std::cerr << "no device node can be made here: that case is left out\n";

  // Armed only around the calls, so an open that blocks on the FIFO is released and shows as a
  // failure.
  FifoRescue rescue(at("fifo.toml"));
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(read(c.name)), c.read) << c.name;
    for (const char* options : {R"({"baseDir":13})", R"({"baseDir":13,"append":true})"})
      EXPECT_EQ(refusal(write("x", c.name, options)), c.write) << c.name << " " << options;
  }
  ::close(sock);
  // The refusals left the FIFO and the directory as they were.
  EXPECT_TRUE(fs::is_fifo(at("fifo.toml")));
  EXPECT_TRUE(fs::is_empty(at("dir.toml")));
}

// A second link may give a name in the folder to a file outside it, so a link count above one is
// refused at open, before any truncation.
TEST_F(FsPlugin, AHardLinkIsRefusedAndLeftAlone) {
  const auto outside = home_.root() / "secret.txt";
  const auto linked = config_ / "linked.toml";
  put(outside, "secret");
  fs::create_hard_link(outside, linked);
  const std::string refused = "failed to open file at path: " + linked.string() +
                              " with error: The file has 2 hard links; only a file with one link is opened";
  EXPECT_EQ(refusal(read("linked.toml")), refused);
  for (const char* options :
       {R"({"baseDir":13})", R"({"baseDir":13,"append":true})", R"({"baseDir":13,"create":false})"})
    EXPECT_EQ(refusal(write("overwritten", "linked.toml", options)), refused) << options;
  EXPECT_EQ(slurp(outside), "secret");  // not even emptied
  EXPECT_EQ(refusal(write("x", "linked.toml", R"({"baseDir":13,"createNew":true})")),
            "failed to open file at path: " + linked.string() + " with error: File exists");
  // With one link left, the same name reads normally.
  fs::remove(outside);  // one link left: an ordinary file again
  EXPECT_EQ(read_bytes("linked.toml"), "secret");
}

TEST_F(FsPlugin, LinksAreJudgedByWhereTheyPoint) {
  const auto outside = home_.root() / "outside.txt";
  put(outside, "outside");
  put(config_ / "config.toml", "inside");
  fs::create_symlink("config.toml", config_ / "in.toml");
  fs::create_symlink(outside, config_ / "out.toml");
  // This link dangles: its target name is still free in the folder.
  fs::create_symlink("fresh.toml", config_ / "dangling.toml");

  // A link to a file in the folder reads and writes that file; the link stays.
  EXPECT_EQ(read_bytes("in.toml"), "inside");
  ASSERT_FALSE(write("through", "in.toml").refused());
  EXPECT_EQ(slurp(config_ / "config.toml"), "through");
  EXPECT_TRUE(fs::is_symlink(config_ / "in.toml"));
  // A name that exists as a link is taken, whatever it points at.
  for (const char* name : {"in.toml", "dangling.toml"})
    EXPECT_EQ(refusal(write("x", name, R"({"baseDir":13,"createNew":true})")),
              "failed to open file at path: " + (config_ / name).string() + " with error: File exists");
  EXPECT_FALSE(fs::exists(config_ / "fresh.toml"));
  // A plain write through the dangling link creates its target in the folder.
  ASSERT_FALSE(write("made", "dangling.toml").refused());
  EXPECT_EQ(slurp(config_ / "fresh.toml"), "made");
  // A link out of the folder is refused both ways.
  const std::string forbidden = "forbidden path: " + (config_ / "out.toml").string();
  EXPECT_EQ(refusal(read("out.toml")), forbidden);
  EXPECT_EQ(refusal(write("x", "out.toml")), forbidden);
  EXPECT_EQ(slurp(outside), "outside");
}

TEST_F(FsPlugin, TheConfigurationFolderMayBeALink) {
  // As in a dotfiles checkout; set before the first call decodes the scope.
  const auto real = home_.root() / "dotfiles";
  // config_ becomes a link to the moved folder before any plugin call, so the scope must resolve
  // through it.
  fs::rename(config_, real);
  fs::create_directory_symlink(real, config_);
  ASSERT_FALSE(write("linked", "config.toml").refused());
  EXPECT_EQ(slurp(real / "config.toml"), "linked");
  EXPECT_EQ(read_bytes("config.toml"), "linked");
}

// A swapper alternates race.toml between a regular file and a link out while the main thread reads
// and writes. No read may return the outside content, the outside file must never change, and
// refusals may only carry the texts expected accepts.
TEST_F(FsPlugin, ANameSwappedForALinkNeverLeadsOutside) {
  const auto outside = home_.root() / "outside.txt";
  const std::string secret = "OUTSIDE CONTENT";
  put(outside, secret);
  const auto race = config_ / "race.toml";
  put(race, "inside");
  const std::string forbidden = "forbidden path: " + race.string();
  // Refusals a swap may cause: the name is a link out, or kept changing.
  const auto expected = [&](const std::string& text) {
    const std::string changing = "failed to open file at path: " + race.string() + " with error: ";
    return text == forbidden || text == changing + "Too many levels of symbolic links" ||
           text == changing + "The file was removed while it was being opened";
  };

  std::atomic<bool> done = false;
  // Each of the 3000 rounds renames in both forms, so the name always exists and changes type
  // atomically.
  std::thread swapper([&] {
    // Each rename replaces the name in one step: a regular file, then a link out.
    for (int i = 0; i < 3000; ++i) {
      put(config_ / "race.tmp", "inside");
      fs::rename(config_ / "race.tmp", race);
      fs::create_symlink(outside, config_ / "race.lnk");
      fs::rename(config_ / "race.lnk", race);
    }
    done = true;
  });
  int answered = 0, written = 0;
  while (!done) {
    const auto r = read("race.toml");
    if (r.refused()) {
      EXPECT_TRUE(expected(r.refusal)) << r.refusal;
    } else {
      const std::string got(r.raw.begin(), r.raw.end());
      if (got == secret) {
        ADD_FAILURE() << "read the file outside through the link";
        break;
      }
      // The two inside contents and an empty file are the only answers allowed.
      EXPECT_TRUE(got == "inside" || got == "written" || got.empty()) << got;
      ++answered;
    }
    const auto w = write("written", "race.toml");
    if (w.refused()) EXPECT_TRUE(expected(w.refusal)) << w.refusal;
    else ++written;
  }
  swapper.join();
  EXPECT_EQ(slurp(outside), secret);
  std::cerr << answered << " reads and " << written << " writes answered during the swaps\n";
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
    const auto parsed = okno::plugins::file_path_from_text(text);
    // A refusal is prefixed, so it can never equal an expected path.
    EXPECT_EQ(parsed.ok() ? parsed->string() : "refused: " + parsed.error(), path) << text;
  }
  // Refused inputs: other schemes, a parent component in a plain path, an encoded separator in a
  // URL, and an embedded NUL.
  const std::pair<std::string, const char*> refused[] = {
      {"http://x/y", "URL http://x/y is not a file: URL"},
      {"a/../b", "path a/../b must not contain a parent-directory (..) component"},
      {"..", "path .. must not contain a parent-directory (..) component"},
      {"file:///a/%2F/b", "URL file:///a/%2F/b has an encoded separator or NUL character in its path"},
      {std::string("a\0b", 3), "path contains a NUL character"},
  };
  for (const auto& [text, reason] : refused) {
    const auto parsed = okno::plugins::file_path_from_text(text);
    // A parsed path is prefixed with "gave", so it can never equal an expected reason.
    EXPECT_EQ(parsed.ok() ? "gave " + parsed->string() : parsed.error(), reason) << text;
  }
}

}  // namespace
