// The bridge dispatcher: the order of its checks, the calls it hands to
// plugins and the replies it sends back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "okno/dispatch.hpp"
#include "okno/text.hpp"
#include "tikora/access.hpp"

namespace {

using okno::CommandAnswer;
using okno::InvokeReply;
using okno::InvokeRequest;
using okno::Json;

constexpr const char* kKey = "0123456789abcdefghij";

// Records what reached it and answers with a fixed answer (or by hand).
class FakePlugin : public okno::Plugin {
 public:
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void invoke(okno::CommandCall call, okno::Responder respond) override {
    calls.push_back(call);
    if (behaviour) return behaviour(std::move(call), std::move(respond));
    respond(answer);
  }
  std::vector<okno::CommandCall> calls;
  CommandAnswer answer = CommandAnswer::ok(Json{{"ok", true}});
  std::function<void(okno::CommandCall, okno::Responder)> behaviour;

 private:
  std::string name_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"sql", "fs", "path"}) {
      auto p = std::make_unique<FakePlugin>(n);
      fakes.push_back(p.get());
      plugins.push_back(std::move(p));
    }
    host.scopes = checker.get();
    host.identifier = "org.tikora.app";
  }

  FakePlugin& sql() { return *fakes[0]; }

  static InvokeRequest request(std::string path, std::string body = "{}",
                               std::string type = "application/json") {
    InvokeRequest r;
    r.path = std::move(path);
    r.method = "POST";
    r.headers = {
        {"content-type", type}, {"okno-invoke-key", kKey}, {"okno-payload", okno::base64_encode(body)}};
    r.pageUrl = "okno://localhost/timers";
    r.originHeader = "okno://localhost";
    r.windowLabel = "main";
    r.webviewLabel = "main";
    return r;
  }

  InvokeReply send(InvokeRequest r) {
    std::vector<InvokeReply> replies;
    dispatcher.dispatch(std::move(r), [&](InvokeReply reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? InvokeReply{} : replies[0];
  }

  static std::string text(const InvokeReply& r) { return {r.body.begin(), r.body.end()}; }
  // The refusal text carried by a 400 reply.
  static std::string refusal(const InvokeReply& r) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "application/json");
    return Json::parse(text(r)).get<std::string>();
  }

  std::unique_ptr<okno::AccessChecker> checker = tikora::make_access_checker().value();
  okno::PluginList plugins;
  std::vector<FakePlugin*> fakes;
  okno::PluginHost host;
  okno::Dispatcher dispatcher{*checker, plugins, kKey, "okno://localhost"};
};

TEST_F(Dispatch, GrantedJsonCallReachesItsPlugin) {
  auto r = request("plugin%3Asql%7Cload", R"({"db":"sqlite:/x/timer.db"})");
  r.headers["x-extra"] = "v";
  InvokeReply reply = send(std::move(r));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(text(reply), R"({"ok":true})");
  EXPECT_EQ(reply.headers,
            (std::map<std::string, std::string>{{"Access-Control-Allow-Origin", "okno://localhost"},
                                                {"Access-Control-Expose-Headers", "Content-Type"},
                                                {"Vary", "Origin"}}));
  ASSERT_EQ(sql().calls.size(), 1u);
  const auto& call = sql().calls[0];
  EXPECT_EQ(call.fullName, "plugin:sql|load");
  EXPECT_EQ(call.plugin, "sql");
  EXPECT_EQ(call.command, "load");
  EXPECT_EQ(call.body.kind, okno::InvokeBody::Kind::Json);
  EXPECT_EQ(call.body.json, (Json{{"db", "sqlite:/x/timer.db"}}));
  EXPECT_FALSE(call.headers.contains("okno-invoke-key"));
  EXPECT_FALSE(call.headers.contains("okno-payload"));
  EXPECT_EQ(call.headers.at("x-extra"), "v");
  EXPECT_TRUE(call.scopeIds.empty());  // its grant carries no command scope
}

// A grant whose permission has a scope of its own hands the plugin that
// scope's id; the plugin reads it through its host.
TEST_F(Dispatch, CallCarriesTheCommandScopesOfItsGrant) {
  okno::CapabilitySet cap = tikora::default_capability();
  cap.permissions = {"fs:create-app-specific-dirs"};
  const auto manifests = tikora::build_manifests();
  okno::AccessChecker scoped(manifests, okno::resolve_capabilities(manifests, {cap}).value());
  okno::Dispatcher d{scoped, plugins, kKey, "okno://localhost"};
  d.dispatch(request("plugin:fs|mkdir", R"({"path":"x"})"), [](InvokeReply) {});
  ASSERT_EQ(fakes[1]->calls.size(), 1u);
  const auto& ids = fakes[1]->calls[0].scopeIds;
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(scoped.command_scope(ids[0]).allow.size(), 5u);
}

TEST_F(Dispatch, RawBodyAndRawAnswerPassThrough) {
  std::string bytes("\0\xff\x01 not json", 12);
  fakes[1]->answer = CommandAnswer::bytes({0, 1, 2, 255});
  InvokeReply reply = send(request("plugin:fs|write_text_file", bytes, "application/octet-stream"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/octet-stream");
  EXPECT_EQ(reply.body, (std::vector<std::uint8_t>{0, 1, 2, 255}));
  ASSERT_EQ(fakes[1]->calls.size(), 1u);
  const auto& body = fakes[1]->calls[0].body;
  EXPECT_EQ(body.kind, okno::InvokeBody::Kind::Raw);
  EXPECT_EQ(std::string(body.raw.begin(), body.raw.end()), bytes);
}

TEST_F(Dispatch, PluginRefusalBecomesA400JsonString) {
  sql().answer = CommandAnswer::refuse("database \"x\" not loaded");
  InvokeReply reply = send(request("plugin:sql|select"));
  EXPECT_EQ(text(reply), R"("database \"x\" not loaded")");
  EXPECT_EQ(refusal(reply), "database \"x\" not loaded");
  EXPECT_EQ(reply.headers.at("Access-Control-Allow-Origin"), "okno://localhost");
}

// Every refusal before the plugin: exact text, and no plugin sees the call.
TEST_F(Dispatch, RefusedBeforeAnyPlugin) {
  struct Case {
    const char* what;
    std::function<void(InvokeRequest&)> change;
    std::string text;
  };
  const std::string acl = "Command plugin:sql|load not allowed by ACL";
  const std::vector<Case> cases = {
      {"missing key", [](auto& r) { r.headers.erase("okno-invoke-key"); }, "invalid invoke key"},
      {"wrong key", [](auto& r) { r.headers["okno-invoke-key"] = "0123456789abcdefghiJ"; },
       "invalid invoke key"},
      {"short key", [](auto& r) { r.headers["okno-invoke-key"] = "0123"; }, "invalid invoke key"},
      {"GET", [](auto& r) { r.method = "GET"; }, "method GET is not allowed on the bridge"},
      {"remote page",
       [](auto& r) {
         r.pageUrl = "https://example.com/";
         r.originHeader = "https://example.com";
       },
       acl},
      {"remote frame", [](auto& r) { r.originHeader = "https://example.com"; }, acl},
      {"null origin", [](auto& r) { r.originHeader = "null"; }, acl},
      {"http localhost", [](auto& r) { r.pageUrl = "http://localhost/"; }, acl},
      {"other window",
       [](auto& r) {
         r.windowLabel = "other";
         r.webviewLabel = "other";
       },
       acl},
      {"window title", [](auto& r) { r.path = "plugin%3Awindow%7Cset_title"; },
       "Command plugin:window|set_title not allowed by ACL"},
      {"log", [](auto& r) { r.path = "plugin:log|log"; }, "Command plugin:log|log not allowed by ACL"},
      {"fs size", [](auto& r) { r.path = "plugin:fs|size"; }, "Command plugin:fs|size not allowed by ACL"},
      {"misspelt", [](auto& r) { r.path = "plugin:sql|lod"; }, "Command plugin:sql|lod not allowed by ACL"},
      {"app command", [](auto& r) { r.path = "greet"; }, "Command greet not found"},
      {"remote app command",
       [](auto& r) {
         r.path = "greet";
         r.pageUrl = "https://example.com/";
       },
       "Command greet not allowed by ACL"},
      {"bad escape", [](auto& r) { r.path = "plugin%3Asql%7"; }, "invalid command name plugin%3Asql%7"},
      {"core command", [](auto& r) { r.path = "plugin:app|version"; },
       "command plugin:app|version is not implemented"},
      {"malformed json", [](auto& r) { r.headers["okno-payload"] = okno::base64_encode("{x"); }, ""},
      {"empty json", [](auto& r) { r.headers["okno-payload"] = ""; }, ""},
      {"deep json",
       [](auto& r) { r.headers["okno-payload"] = okno::base64_encode(std::string(100000, '[')); }, ""},
      {"no content type", [](auto& r) { r.headers.erase("content-type"); },
       "unsupported content type \"\" for plugin:sql|load"},
      // The payload is taken whole or not at all (a body WebKit cannot give,
      // such as a Blob's, arrives as no payload).
      {"no payload", [](auto& r) { r.headers.erase("okno-payload"); },
       "missing invoke payload for plugin:sql|load"},
      {"cut payload", [](auto& r) { r.headers["okno-payload"] = "eyJkYiI6In"; },
       "invalid invoke payload for plugin:sql|load: not whole base64 text (10 characters)"},
      {"joined payloads", [](auto& r) { r.headers["okno-payload"] = "e30=, e30="; },
       "invalid invoke payload for plugin:sql|load: not whole base64 text (10 characters)"},
      {"raw write, no payload",
       [](auto& r) {
         r.path = "plugin:fs|write_text_file";
         r.headers = {
             {"content-type", "application/octet-stream"}, {"okno-invoke-key", kKey}, {"path", "%2Fx"}};
       },
       "missing invoke payload for plugin:fs|write_text_file"},
      {"raw write, cut payload",
       [](auto& r) {
         r.path = "plugin:fs|write_text_file";
         r.headers["content-type"] = "application/octet-stream";
         r.headers["okno-payload"] = okno::base64_encode("content of the file").substr(0, 17);
       },
       "invalid invoke payload for plugin:fs|write_text_file: not whole base64 text (17 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InvokeRequest r = request("plugin:sql|load");
    c.change(r);
    std::string got = refusal(send(std::move(r)));
    if (c.text.empty()) EXPECT_THAT(got, ::testing::StartsWith("invalid JSON body for plugin:sql|load: "));
    else EXPECT_EQ(got, c.text);
  }
  for (auto* f : fakes) EXPECT_TRUE(f->calls.empty()) << f->name();
}

// Every page reads its own answer: the answer allows the request's origin.
// Only local pages reach a plugin; a remote one reads its refusal.
TEST_F(Dispatch, AnswersAllowTheCallersOriginAndOnlyLocalPagesRunCommands) {
  struct Case {
    std::string page;
    std::string origin;
    std::string allowed;  // Access-Control-Allow-Origin of the answer
    bool runs;
  };
  const std::vector<Case> cases = {
      {"okno://localhost/timers", "okno://localhost", "okno://localhost", true},
      {"okno://okno.localhost/", "okno://okno.localhost", "okno://okno.localhost", true},
      {"okno://ipc.localhost/", "okno://ipc.localhost", "okno://ipc.localhost", true},
      {"okno://localhost:80/", "okno://localhost:80", "okno://localhost:80", true},
      {"okno://localhost/timers", "", "okno://localhost", true},
      {"https://example.com/", "https://example.com", "https://example.com", false},
      {"okno://localhost/timers", "null", "null", false},  // sandboxed frame, data: page
      {"okno://localhost/timers", "https://a.example, okno://localhost", "okno://localhost", false},
      {"okno://localhost/timers", "okno://local host", "okno://localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page + " " + c.origin);
    sql().calls.clear();
    for (bool rightKey : {true, false}) {
      InvokeRequest r = request("plugin:sql|load", R"({"db":"sqlite:/x/timer.db"})");
      r.pageUrl = c.page;
      r.originHeader = c.origin;
      if (!rightKey) r.headers["okno-invoke-key"] = "x";
      InvokeReply reply = send(std::move(r));
      EXPECT_EQ(reply.headers.at("Access-Control-Allow-Origin"), c.allowed);
      EXPECT_EQ(reply.headers.at("Vary"), "Origin");
      if (!rightKey) EXPECT_EQ(refusal(reply), "invalid invoke key");
      else if (c.runs) EXPECT_EQ(reply.status, 200);
      else EXPECT_EQ(refusal(reply), "Command plugin:sql|load not allowed by ACL");
    }
    EXPECT_EQ(sql().calls.size(), c.runs ? 1u : 0u);
  }
}

TEST_F(Dispatch, UnknownPluginOfAGrantedCommand) {
  plugins.erase(plugins.begin());  // no "sql"
  fakes.erase(fakes.begin());
  EXPECT_EQ(refusal(send(request("plugin:sql|load"))), "plugin sql not found");
}

TEST_F(Dispatch, CaseOfHeaderValuesAndJsonContentTypeParameters) {
  auto r = request("plugin:path|resolve_directory", R"({"directory":15})", "Application/JSON; charset=utf-8");
  EXPECT_EQ(send(std::move(r)).status, 200);
  ASSERT_EQ(fakes[2]->calls.size(), 1u);
  EXPECT_EQ(fakes[2]->calls[0].body.json.at("directory"), 15);
}

TEST_F(Dispatch, AnswersExactlyOnceWhateverThePluginDoes) {
  struct Case {
    const char* what;
    std::function<void(okno::CommandCall, okno::Responder)> behaviour;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"twice",
       [](auto, auto respond) {
         respond(CommandAnswer::ok(1));
         respond(CommandAnswer::ok(2));
       },
       200, "1"},
      {"drops", [](auto, auto) {}, 400, R"("command plugin:sql|load gave no answer")"},
      {"throws", [](auto, auto) { throw std::runtime_error("boom"); }, 400,
       R"("command plugin:sql|load failed: boom")"},
      {"bad utf-8", [](auto, auto respond) { respond(CommandAnswer::ok(std::string("a\xff"))); }, 200,
       "\"a\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql().behaviour = c.behaviour;
    InvokeReply reply = send(request("plugin:sql|load"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(text(reply), c.text);
  }
}

TEST_F(Dispatch, AnswerFromAWorkerThreadIsSentOnce) {
  std::thread worker;
  sql().behaviour = [&](okno::CommandCall call, okno::Responder respond) {
    worker = std::thread([call = std::move(call), respond = std::move(respond)] {
      respond(CommandAnswer::ok(Json::array({1, 2})));
    });
  };
  std::optional<InvokeReply> got;
  std::atomic<int> replies{0};
  dispatcher.dispatch(request("plugin:sql|execute"), [&](InvokeReply r) {
    got = std::move(r);
    ++replies;
  });
  worker.join();
  EXPECT_EQ(replies.load(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "[1,2]");
}

TEST(OriginOfUrl, LocalOnlyForTheShellsOwnSchemesOnLocalhostWhateverThePort) {
  const std::pair<const char*, bool> cases[] = {
      {"okno://localhost/timers", true},
      {"okno://localhost", true},
      {"OKNO://LocalHost/x", true},
      {"ipc://localhost/plugin%3Asql%7Cload", true},
      {"okno://ipc.localhost/", true},
      {"okno://okno.localhost/", true},
      {"http://localhost/", false},
      {"https://example.com/", false},
      {"okno://example.com/", false},
      {"okno://localhost.example.com/", false},
      {"okno://user@localhost/", false},
      {"okno://localhost:8080/", true},
      {"okno://localhost:80/", true},
      {"okno://localhost:/", true},
      {"okno://ipc.localhost:80/x", true},
      {"ipc://localhost:1/", true},
      {"okno://localhost:8o/", false},
      {"okno://localhost.:80/", false},
      {"okno://[::1]:80/", false},
      {"http://localhost:80/", false},
      {"about:blank", false},
      {"", false},
      {"null", false},
      {"file:///tmp/index.html", false},
  };
  for (const auto& [url, local] : cases) {
    okno::Origin o = okno::origin_of_url(url, "okno://localhost");
    EXPECT_EQ(o.kind == okno::Origin::Kind::Local, local) << url;
    if (!local) {
      EXPECT_EQ(o.url, url);
    }
  }
}

}  // namespace
