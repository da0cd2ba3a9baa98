// The toolkit-free application: parsers, panic reports, builder defaults and
// the application lifecycle on a fake window backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "okno/app.hpp"
#include "okno/panic.hpp"
#include "okno/parse.hpp"
#include "okno/text.hpp"
#include "tikora/app_config.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Each case pairs a text with major, minor, patch, pre-release and build; the last case is the
// largest 64-bit unsigned major, 2^64 − 1.
TEST(ParseVersion, AcceptsSemanticVersions) {
  struct Case {
    const char* text;
    okno::Version want;
  } cases[] = {
      {"0.3.0", {0, 3, 0, "", ""}},
      {"1.22.333", {1, 22, 333, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-rc-1+build.5", {1, 0, 0, "rc-1", "build.5"}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto parsed = okno::parse_version(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.value(), c.want) << c.text;
  }
}

// The rejected texts cover leading zeros in number parts, including "01" as a pre-release part,
// empty or missing identifiers, a bad character, surrounding spaces, a major one past the 64-bit
// range, and a sign; every error must contain "invalid version".
TEST(ParseVersion, RejectsMalformedText) {
  for (const char* text :
       {"", "0.3", "0.3.0.1", "01.3.0", "0.03.0", "a.b.c", "0.3.0-", "0.3.0+", "0.3.0-a..b", "0.3.0-01",
        "0.3.0-a$", " 0.3.0", "0.3.0 ", "18446744073709551616.0.0", "-1.0.0"}) {
    auto parsed = okno::parse_version(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_THAT(parsed.error(), HasSubstr("invalid version")) << text;
  }
}

TEST(ParseUrl, SplitsDevelopmentAddresses) {
  // The scheme is matched and stored in lower case while text keeps the input as given; with no
  // path the path becomes "/".
  auto parsed = okno::parse_url("HTTP://localhost:1420");
  ASSERT_TRUE(parsed.ok());
  const auto& url = parsed.value();
  EXPECT_EQ(url.scheme, "http");
  EXPECT_EQ(url.host, "localhost");
  EXPECT_EQ(url.port, 1420);
  EXPECT_EQ(url.path, "/");
  EXPECT_EQ(url.text, "HTTP://localhost:1420");

  // Without a port the port is nullopt, and the query string stays part of the path.
  auto withPath = okno::parse_url("http://127.0.0.1/app?x=1").value();
  EXPECT_EQ(withPath.port, std::nullopt);
  EXPECT_EQ(withPath.path, "/app?x=1");

  // Rejected: missing scheme, empty host, a port above 65535 or with a non-digit, a scheme
  // starting with a digit, and a space in the host.
  for (const char* bad : {"", "localhost:1420", "://x", "http://", "http://:80", "http://host:99999",
                          "http://host:12a", "1http://host", "http://ho st"}) {
    EXPECT_FALSE(okno::parse_url(bad).ok()) << bad;
  }
}

TEST(Panic, UnparsedConstantPanicsAtItsCaller) {
  // The panic must record the source location of the expect_parsed call two lines below, so
  // inserting a line between them breaks this test.
  const int line = __LINE__ + 2;
  try {
    (void)okno::expect_parsed(okno::parse_version("0.3"));
    FAIL() << "no panic";
  } catch (const okno::Panic& panic) {
    EXPECT_EQ(panic.where().line(), static_cast<unsigned>(line));
    // The file name is reduced to a path relative to the project root.
    EXPECT_EQ(okno::project_relative(panic.where().file_name()), "tests/unit/app_test.cpp");
    EXPECT_EQ(
        panic.message(),
        "called `Result::unwrap()` on an `Err` value: \"invalid version \\\"0.3\\\": expected MAJOR.MINOR.PATCH\"");
  }
}

TEST(Panic, ReportLooksLikeARuntimes) {
  // The report must reuse this captured line and column, followed by the message and a trailing
  // newline.
  const auto where = std::source_location::current();
  EXPECT_EQ(okno::panic_report("generated okno context creation", "boom", where),
            "thread 'generated okno context creation' panicked at tests/unit/app_test.cpp:" +
                std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\nboom\n");
  // A path not under the project root comes back unchanged.
  EXPECT_EQ(okno::project_relative("elsewhere/x.cpp"), "elsewhere/x.cpp");
}

TEST(Builder, DefaultsCarryAFreshKeyInTheBridge) {
  // Each builder makes its own 20-character invoke key, and the bridge script carries it as a JSON
  // string in place of the placeholder.
  okno::Builder a, b;
  EXPECT_EQ(a.invoke_key().size(), 20u);
  EXPECT_NE(a.invoke_key(), b.invoke_key());
  EXPECT_THAT(a.bridge_script(), HasSubstr("const INVOKE_KEY = " + okno::Json(a.invoke_key()).dump() + ";"));
  EXPECT_THAT(a.bridge_script(), ::testing::Not(HasSubstr("__OKNO_INVOKE_KEY__")));
  EXPECT_THAT(a.bridge_script(), HasSubstr("'shellBridge'"));
  EXPECT_TRUE(a.plugins().empty());
}

// A plugin that records its lifecycle into a shared log; its setup fails
// with setupError when one is given.
class RecordingPlugin : public okno::Plugin {
 public:
  // The log is held by reference, so it must outlive the plugin; the fixture's log_ member does.
  RecordingPlugin(std::string name, std::vector<std::string>& log, std::string setupError = {})
      : name_(std::move(name)), log_(log), setupError_(std::move(setupError)) {}
  std::string_view name() const override { return name_; }
  // Logs first, so a failing setup still shows in the log, then fails only when setupError is
  // non-empty.
  okno::Result<void> setup(okno::PluginHost& host) override {
    log_.push_back("setup " + name_);
    if (!setupError_.empty()) return okno::Failure{setupError_};
    return okno::Plugin::setup(host);
  }
  void on_exit() override { log_.push_back("exit " + name_); }
  // Answers every command with a null success value.
  void invoke(okno::CommandCall, okno::Responder respond) override {
    respond(okno::CommandAnswer::ok(nullptr));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::string setupError_;
};

// Logs open and run, can fail either one on request, and runs onRun inside run in place of an
// event loop; posted and timed tasks are stored but never executed.
class FakeBackend : public okno::Backend {
 public:
  std::optional<okno::AppError> openError;
  std::optional<okno::AppError> runError;
  std::function<void(okno::Application&)> onRun;
  std::vector<std::string>* log = nullptr;

  // log is used without a null check, so it must be set before open; the fixture's SetUp does
  // this.
  okno::Result<void, okno::AppError> open() override {
    log->push_back("open");
    if (openError) return okno::Failure{*openError};
    return {};
  }
  okno::Result<void, okno::AppError> run(okno::Application& app) override {
    log->push_back("run");
    if (onRun) onRun(app);
    if (runError) return okno::Failure{*runError};
    return {};
  }
  void post_to_main(std::function<void()> task) override { posted.push_back(std::move(task)); }
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timed.emplace_back(delay, std::move(task));
  }
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timed;
};

class ApplicationTest : public ::testing::Test {
 protected:
  // A directory named after the process id keeps runs apart, and remove_all clears leftovers; the
  // data home points at a path that does not exist yet, so directory preparation has to create
  // missing parents.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("okno-app-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("XDG_DATA_HOME", (root_ / "deep" / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    backend_.log = &log_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Registers "first" then "second", sharing the fixture's log.
  okno::Builder builder() {
    okno::Builder b;
    b.plugin(std::make_unique<RecordingPlugin>("first", log_));
    b.plugin(std::make_unique<RecordingPlugin>("second", log_));
    return b;
  }

  fs::path root_;
  std::vector<std::string> log_;
  FakeBackend backend_;
};

// Expected order is open, setup in registration order, run, then exit hooks in registration order;
// the built-in "path" plugin comes after the registered ones.
TEST_F(ApplicationTest, SetsUpBeforeRunningAndExitsInRegistrationOrder) {
  backend_.onRun = [&](okno::Application& app) {
    ASSERT_EQ(app.plugins().size(), 3u);
    EXPECT_EQ(app.plugins()[2]->name(), "path");  // the shell's built-in plugin
    log_.push_back("loop");
    // Calling exit twice must still give one exit entry per plugin.
    app.exit();
    app.exit();  // once only
  };
  EXPECT_TRUE(okno::run_application(builder(), tikora::generate_app_context({}), backend_).ok());
  EXPECT_THAT(log_,
              ElementsAre("open", "setup first", "setup second", "run", "loop", "exit first", "exit second"));
}

// A write past the file-size limit fails with its error instead of ending
// the program: the loop runs with SIGXFSZ ignored.
TEST_F(ApplicationTest, RunsWithSigxfszIgnored) {
  ::signal(SIGXFSZ, SIG_DFL);
  // The handler is reset to default before the run and read inside run, so SIG_IGN here can only
  // have been set by run_application.
  backend_.onRun = [](okno::Application&) {
    struct sigaction xfsz {};
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &xfsz), 0);
    EXPECT_EQ(xfsz.sa_handler, SIG_IGN);
  };
  EXPECT_TRUE(okno::run_application(builder(), tikora::generate_app_context({}), backend_).ok());
}

// A failed open ends the run before any plugin setup, run, or exit hook, and describe prints the
// kind with the quoted, escaped message.
TEST_F(ApplicationTest, DisplayFailureStopsBeforeAnyPluginSetup) {
  backend_.openError = okno::AppError{okno::AppError::Kind::Display, "cannot open display \":9\""};
  auto ran = okno::run_application(builder(), tikora::generate_app_context({}), backend_);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().describe(), "Display(\"cannot open display \\\":9\\\"\")");
  EXPECT_THAT(log_, ElementsAre("open"));
}

// A plugin whose setup fails ends the start-up before the next one is set up
// and before the loop runs.
TEST_F(ApplicationTest, SetupFailureStopsTheStartUp) {
  // When the first setup fails, the second plugin is never set up, yet exit hooks run for both.
  okno::Builder b;
  b.plugin(std::make_unique<RecordingPlugin>("first", log_, "no database"));
  b.plugin(std::make_unique<RecordingPlugin>("second", log_));
  auto ran = okno::run_application(std::move(b), tikora::generate_app_context({}), backend_);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().describe(), "Setup(\"plugin first: no database\")");
  EXPECT_THAT(log_, ElementsAre("open", "setup first", "exit first", "exit second"));
}

TEST_F(ApplicationTest, RunErrorIsReturned) {
  backend_.runError = okno::AppError{okno::AppError::Kind::WebView, "no web view"};
  auto ran = okno::run_application(builder(), tikora::generate_app_context({}), backend_);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().describe(), "WebView(\"no web view\")");
}

TEST_F(ApplicationTest, WindowPagesScriptsAndDataDirectory) {
  okno::Application app(builder(), tikora::generate_app_context({}));
  auto windows = app.startup_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(app.start_url(*windows[0]), "okno://localhost/");
  okno::WindowDefinition other;
  other.url.value = "/timers";
  EXPECT_EQ(app.start_url(other), "okno://localhost/timers");
  other.url = okno::WindowUrl{okno::WindowUrl::Kind::External, "https://example.org/"};
  EXPECT_EQ(app.start_url(other), "https://example.org/");

  // Five scripts: the bridge script holding this run's key comes first, then the four context API
  // scripts in their order.
  auto scripts = app.page_scripts();
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_THAT(std::string(scripts[0]), HasSubstr(okno::Json(app.invoke_key()).dump()));
  EXPECT_EQ(scripts[1], app.context().apiScripts[0]);
  EXPECT_EQ(scripts[4], app.context().apiScripts[3]);

  // The data directory is the data home joined with the app identifier, created when missing.
  auto prepared = app.prepare_data_directory();
  ASSERT_TRUE(prepared.ok());
  const fs::path dir = *prepared;
  EXPECT_EQ(dir, root_ / "deep" / "data" / "org.tikora.app");
  EXPECT_TRUE(fs::is_directory(dir));
}

// The data home points at a regular file, so no directory can be created under it.
TEST_F(ApplicationTest, DataDirectoryThatCannotBeMadeIsAnError) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  ::setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  okno::Application app(builder(), tikora::generate_app_context({}));
  auto prepared = app.prepare_data_directory();
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().kind, okno::AppError::Kind::DataDirectory);
}

TEST_F(ApplicationTest, BridgeCallsNeedTheRunsKey) {
  okno::Application app(builder(), tikora::generate_app_context({}));
  // Plugins must be set up before invoke is called.
  ASSERT_TRUE(app.setup().ok());
  auto call = [&](std::optional<std::string> key) {
    okno::InvokeRequest request;
    // The command path is percent-encoded; its payload is base64-encoded JSON.
    request.path = "plugin%3Apath%7Cresolve_directory";
    request.method = "POST";
    request.headers = {{"content-type", "application/json"}};
    if (key) request.headers["okno-invoke-key"] = *key;
    request.payload = okno::PayloadText::copy_of(okno::base64_encode(R"({"directory":13})"));
    request.pageUrl = "okno://localhost/timers";
    request.originHeader = "okno://localhost";
    request.windowLabel = request.webviewLabel = "main";
    okno::InvokeReply got;
    int calls = 0;
    // The responder must be called exactly once per request.
    app.invoke(request, [&](okno::InvokeReply reply) {
      got = std::move(reply);
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return got;
  };
  // With the key, the reply is 200 and its body is the config home joined with the app identifier,
  // as a JSON string.
  const auto granted = call(app.invoke_key());
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(std::string(granted.body.begin(), granted.body.end()),
            okno::Json((root_ / "config" / "org.tikora.app").string()).dump());
  // Without the key header, the reply is 400 with a JSON string error body.
  const auto refused = call(std::nullopt);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(std::string(refused.body.begin(), refused.body.end()), "\"invalid invoke key\"");
}

}  // namespace
