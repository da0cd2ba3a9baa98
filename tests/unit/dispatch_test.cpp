// The bridge dispatcher: the order of its checks, the calls it hands to
// plugins and the replies it sends back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The key the dispatchers are built with, sent in "okno-invoke-key". The cases show that a key of
// another length, or one differing only in one character's case, is refused.
constexpr const char* kKey = "0123456789abcdefghij";

// Records what reached it and answers with a fixed answer (or by hand).
class FakePlugin : public okno::Plugin {
 public:
  // Tests find a fake by name, so each name must match the plugin part of a command, such as "sql"
  // in plugin:sql|load.
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // The call is recorded before any answer, so tests can inspect it even when behaviour keeps or
  // drops the responder.
  void invoke(okno::CommandCall call, okno::Responder respond) override {
    calls.push_back(call);
    // When behaviour is set, answer is unused, and behaviour alone decides whether and when
    // respond is called.
    if (behaviour) return behaviour(std::move(call), std::move(respond));
    respond(answer);
  }
  std::vector<okno::CommandCall> calls;
  // Default answer, serialised as {"ok":true}.
  CommandAnswer answer = CommandAnswer::ok(Json{{"ok", true}});
  std::function<void(okno::CommandCall, okno::Responder)> behaviour;

 private:
  std::string name_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the plugin part of commands. fakes keeps raw pointers in the same order as
    // plugins, so erasing from one list needs the same erase in the other.
    for (const char* n : {"sql", "fs", "path"}) {
      auto p = std::make_unique<FakePlugin>(n);
      fakes.push_back(p.get());
      plugins.push_back(std::move(p));
    }
    host.scopes = checker.get();
    host.identifier = "org.tikora.app";
  }

  // sql is at index 0 because of the order above; fs is 1 and path is 2.
  FakePlugin& sql() { return *fakes[0]; }

  // A request that passes every check: POST, the right key, a JSON content type, a local page and
  // origin, and window "main". Tests then change one field.
  static InvokeRequest request(std::string path, std::string body = "{}",
                               std::string type = "application/json") {
    InvokeRequest r;
    r.path = std::move(path);
    r.method = "POST";
    r.headers = {{"content-type", type}, {"okno-invoke-key", kKey}};
    // The bridge receives the body as base64 text, so the payload carries the encoding, not the
    // body.
    r.payload = okno::PayloadText::copy_of(okno::base64_encode(body));
    r.pageUrl = "okno://localhost/timers";
    r.originHeader = "okno://localhost";
    r.windowLabel = "main";
    r.webviewLabel = "main";
    return r;
  }

  // Fails the test unless dispatch answered exactly once before returning. The plain dispatcher
  // has no threads, so inline calls answer synchronously.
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
    // A refusal body is a JSON string; parsing it gives the unescaped text.
    return Json::parse(text(r)).get<std::string>();
  }

  // Members are built in declaration order, and the dispatcher is given *checker and plugins, so
  // both must be declared above it.
  std::unique_ptr<okno::AccessChecker> checker = tikora::make_access_checker().value();
  okno::PluginList plugins;
  std::vector<FakePlugin*> fakes;
  okno::PluginHost host;
  // No limits or threads are given, so every payload here is decoded within dispatch().
  okno::Dispatcher dispatcher{*checker, plugins, kKey, "okno://localhost"};
};

TEST_F(Dispatch, GrantedJsonCallReachesItsPlugin) {
  // "%3A" and "%7C" decode to ":" and "|" before the command name is split into plugin and
  // command.
  auto r = request("plugin%3Asql%7Cload", R"({"db":"sqlite:/x/timer.db"})");
  r.headers["x-extra"] = "v";
  InvokeReply reply = send(std::move(r));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(text(reply), R"({"ok":true})");
  // Exactly these three headers. "Vary: Origin" is there because the allowed origin follows the
  // request's Origin header.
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
  // The bridge's own headers are removed before the call; all other headers pass through
  // unchanged.
  EXPECT_FALSE(call.headers.contains("okno-invoke-key"));
  EXPECT_FALSE(call.headers.contains("okno-payload"));
  EXPECT_EQ(call.headers.at("x-extra"), "v");
  EXPECT_TRUE(call.scopeIds.empty());  // its grant carries no command scope
}

// A grant whose permission has a scope of its own hands the plugin that
// scope's id; the plugin reads it through its host.
TEST_F(Dispatch, CallCarriesTheCommandScopesOfItsGrant) {
  okno::CapabilitySet cap = tikora::default_capability();
  // Narrowed to one permission that has a scope of its own.
  cap.permissions = {"fs:create-app-specific-dirs"};
  const auto manifests = tikora::build_manifests();
  // Resolution must succeed for this permission; value() assumes it.
  okno::AccessChecker scoped(manifests, okno::resolve_capabilities(manifests, {cap}).value());
  okno::Dispatcher d{scoped, plugins, kKey, "okno://localhost"};
  // The reply is ignored; only the call's scope ids are checked.
  d.dispatch(request("plugin:fs|mkdir", R"({"path":"x"})"), [](InvokeReply) {});
  ASSERT_EQ(fakes[1]->calls.size(), 1u);
  const auto& ids = fakes[1]->calls[0].scopeIds;
  ASSERT_EQ(ids.size(), 1u);
  // The id indexes into the checker's command scopes; that permission's scope allows five entries.
  EXPECT_EQ(scoped.command_scope(ids[0]).allow.size(), 5u);
}

TEST_F(Dispatch, RawBodyAndRawAnswerPassThrough) {
  // Twelve bytes, including a NUL and 0xFF, so the length is given explicitly.
  std::string bytes("\0\xff\x01 not json", 12);
  fakes[1]->answer = CommandAnswer::bytes({0, 1, 2, 255});
  // An octet-stream content type makes the body Raw, and a bytes answer is sent back as
  // octet-stream.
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
  // A refusal becomes status 400 with its text as a JSON string, quotes escaped, and keeps the
  // CORS headers.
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
  // The ACL refusal names the command and carries the same text for a remote page, a remote frame,
  // a "null" origin, plain http and another window.
  const std::string acl = "Command plugin:sql|load not allowed by ACL";
  // The cases show the order. The key comes before the method, then the ACL. A local page gets
  // "not found" for an unknown app command while a remote one gets the ACL text, so origin is
  // judged before lookup. Content type and payload come last. An empty text means only the prefix
  // is checked.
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
      {"malformed json", [](auto& r) { r.payload = okno::PayloadText::copy_of(okno::base64_encode("{x")); },
       ""},
      {"empty json", [](auto& r) { r.payload = okno::PayloadText::copy_of(""); }, ""},
      {"deep json",
       [](auto& r) { r.payload = okno::PayloadText::copy_of(okno::base64_encode(std::string(100000, '['))); },
       ""},
      {"no content type", [](auto& r) { r.headers.erase("content-type"); },
       "unsupported content type \"\" for plugin:sql|load"},
      // The payload is taken whole or not at all (a body WebKit cannot give,
      // such as a Blob's, arrives as no payload).
      {"no payload", [](auto& r) { r.payload.reset(); }, "missing invoke payload for plugin:sql|load"},
      {"cut payload", [](auto& r) { r.payload = okno::PayloadText::copy_of("eyJkYiI6In"); },
       "invalid invoke payload for plugin:sql|load: not whole base64 text (10 characters)"},
      {"joined payloads", [](auto& r) { r.payload = okno::PayloadText::copy_of("e30=, e30="); },
       "invalid invoke payload for plugin:sql|load: not whole base64 text (10 characters)"},
      {"raw write, no payload",
       [](auto& r) {
         r.path = "plugin:fs|write_text_file";
         r.headers = {
             {"content-type", "application/octet-stream"}, {"okno-invoke-key", kKey}, {"path", "%2Fx"}};
         r.payload.reset();
       },
       "missing invoke payload for plugin:fs|write_text_file"},
      {"raw write, cut payload",
       [](auto& r) {
         r.path = "plugin:fs|write_text_file";
         r.headers["content-type"] = "application/octet-stream";
         r.payload = okno::PayloadText::copy_of(okno::base64_encode("content of the file").substr(0, 17));
       },
       "invalid invoke payload for plugin:fs|write_text_file: not whole base64 text (17 characters)"},
  };
  // Each case starts from a valid request and changes one thing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InvokeRequest r = request("plugin:sql|load");
    c.change(r);
    std::string got = refusal(send(std::move(r)));
    // The JSON parser's message depends on the input, so only the dispatcher's prefix is fixed.
    if (c.text.empty()) EXPECT_THAT(got, ::testing::StartsWith("invalid JSON body for plugin:sql|load: "));
    else EXPECT_EQ(got, c.text);
  }
  // Whatever the refusal, no fake recorded a call.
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
    // Each page is tried with both keys, and the allowed origin comes out the same, so the CORS
    // headers do not depend on the key check.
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
    // Only the right-key attempt from a local page reaches the plugin.
    EXPECT_EQ(sql().calls.size(), c.runs ? 1u : 0u);
  }
}

TEST_F(Dispatch, UnknownPluginOfAGrantedCommand) {
  // plugin:sql|load is granted, so the refusal comes from the plugin lookup, after the ACL.
  plugins.erase(plugins.begin());  // no "sql"
  fakes.erase(fakes.begin());
  EXPECT_EQ(refusal(send(request("plugin:sql|load"))), "plugin sql not found");
}

TEST_F(Dispatch, CaseOfHeaderValuesAndJsonContentTypeParameters) {
  // The content type is compared ignoring ASCII case, and parameters after ";" are ignored.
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
  // A second respond is ignored, so the first answer wins. A responder dropped unanswered yields
  // "gave no answer", and an exception yields "failed: " plus its what(). Invalid UTF-8 in a
  // string answer is serialised as U+FFFD, the bytes EF BF BD.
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
    // The responder moves to another thread and is called after dispatch has returned.
    worker = std::thread([call = std::move(call), respond = std::move(respond)] {
      respond(CommandAnswer::ok(Json::array({1, 2})));
    });
  };
  std::optional<InvokeReply> got;
  // Atomic because the reply callback runs on the worker thread.
  std::atomic<int> replies{0};
  dispatcher.dispatch(request("plugin:sql|execute"), [&](InvokeReply r) {
    got = std::move(r);
    ++replies;
  });
  // Joined before checking, so the reply has been recorded and the worker is not destroyed while
  // joinable.
  worker.join();
  EXPECT_EQ(replies.load(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "[1,2]");
}

// The dispatching thread's loop as these tests run it: tasks posted from any
// thread, and timed ones once due, run on the test's thread in run_until().
class MainQueue {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    // Notifies so that a waiting run_until wakes for a task posted from a worker.
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mu_);
    // Due time on the steady clock, so changes to the wall clock do not move timers.
    timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // Runs posted tasks until done() holds; false after 20 s without it.
  bool run_until(const std::function<bool()>& done) {
    // A 20-second cap, so a lost answer fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::unique_lock lock(mu_);
      // Sleeps until the earliest timed task is due or the deadline passes, whichever is first. A
      // posted task ends the wait early.
      const auto wake = timed_.empty() ? deadline : std::min(deadline, timed_.begin()->first);
      cv_.wait_until(lock, wake, [&] { return !tasks_.empty(); });
      // At most one due timed task moves per pass, behind any tasks already posted.
      if (!timed_.empty() && timed_.begin()->first <= std::chrono::steady_clock::now()) {
        tasks_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
      }
      // Woke with nothing to run: after the deadline this gives up, otherwise it goes back to
      // check done() and wait again.
      if (tasks_.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, so the task can post more without deadlocking.
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  // The multimap keeps timed tasks sorted by due time, and tasks with equal times in insertion
  // order.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
};

// Payloads above the inline size: decoded on a worker, bounded in size one
// by one and together, and sent in parts. Small limits stand for the
// product's (64 KiB inline, 64 MiB a call, 128 MiB in flight).
class LargeCalls : public Dispatch {
 protected:
  // In the order this file relies on: inline size 16 bytes, 64 bytes per call, 100 bytes in
  // flight, and one minute before an idle upload is dropped.
  static constexpr okno::PayloadLimits kLimits{16, 64, 100, std::chrono::minutes(1)};

  std::unique_ptr<okno::Dispatcher> make(okno::PayloadLimits limits) {
    // Decoding runs on runtime. Results and timers return through main, so large calls finish only
    // while the test runs the loop.
    okno::DispatchThreads threads{&runtime,
                                  [this](std::function<void()> task) { main.post(std::move(task)); },
                                  [this](std::chrono::milliseconds delay, std::function<void()> task) {
                                    main.post_after(delay, std::move(task));
                                  }};
    return std::make_unique<okno::Dispatcher>(*checker, plugins, kKey, "okno://localhost", limits,
                                              std::move(threads));
  }

  // A write of bytes; with a part header when name is given.
  static InvokeRequest write(const std::string& bytes, const std::string& name = {},
                             const std::string& value = {}) {
    InvokeRequest r = request("plugin:fs|write_text_file", bytes, "application/octet-stream");
    // A header of the plugin's own, expected to pass through to the call.
    r.headers["path"] = "x.txt";
    if (!name.empty()) r.headers[name] = value;
    return r;
  }

  // Sends r, then runs the loop until it is answered.
  InvokeReply send_large(InvokeRequest r, okno::Dispatcher* d = nullptr) {
    std::optional<InvokeReply> got;
    (d ? *d : *large).dispatch(std::move(r), [&](InvokeReply reply) { got = std::move(reply); });
    EXPECT_TRUE(main.run_until([&] { return got.has_value(); }));
    return got.value_or(InvokeReply{});
  }

  FakePlugin& fs() { return *fakes[1]; }
  static std::string bytes_of(const okno::CommandCall& call) {
    return {call.body.raw.begin(), call.body.raw.end()};
  }

  MainQueue main;
  // Declared after main and before large. large is destroyed first, so it never outlives its
  // runtime or queue.
  okno::TaskRuntime runtime{2};
  std::unique_ptr<okno::Dispatcher> large = make(kLimits);
};

TEST_F(LargeCalls, LargePayloadsAreDecodedAfterDispatchReturnsAndReachThePluginOnItsThread) {
  std::vector<std::thread::id> invokedOn;
  for (FakePlugin* f : fakes)
    f->behaviour = [&](okno::CommandCall, okno::Responder respond) {
      invokedOn.push_back(std::this_thread::get_id());
      respond(CommandAnswer::ok(true));
    };
  // 40 bytes is over the 16-byte inline size, so decoding goes to a worker.
  const std::string bytes(40, '\xfe');
  bool answered = false;
  large->dispatch(write(bytes), [&](InvokeReply) { answered = true; });
  // dispatch has returned without answering.
  EXPECT_FALSE(answered);  // decoding, on a worker
  EXPECT_TRUE(fs().calls.empty());
  ASSERT_TRUE(main.run_until([&] { return answered; }));
  ASSERT_EQ(fs().calls.size(), 1u);
  EXPECT_EQ(bytes_of(fs().calls[0]), bytes);
  EXPECT_EQ(fs().calls[0].headers.at("path"), "x.txt");

  // JSON is parsed there too; a small payload is still taken inside the call.
  const std::string json = R"({"db":"sqlite:/x/a-long-name.db"})";
  // The JSON text is over 16 bytes, so it too is parsed on a worker.
  EXPECT_EQ(send_large(request("plugin:sql|load", json)).status, 200);
  ASSERT_EQ(sql().calls.size(), 1u);
  EXPECT_EQ(sql().calls[0].body.json.at("db"), "sqlite:/x/a-long-name.db");
  answered = false;
  // "{}" is 2 bytes, so it is taken inside dispatch and answered before dispatch returns.
  large->dispatch(request("plugin:sql|load", "{}"), [&](InvokeReply) { answered = true; });
  EXPECT_TRUE(answered);
  // All three plugin calls ran on the test thread, including the two whose payloads a worker
  // decoded.
  EXPECT_EQ(invokedOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));

  // What a worker finds wrong is refused with the texts of a small payload.
  EXPECT_EQ(refusal(send_large(request("plugin:sql|load", R"({"db":"sqlite:/x/a-long-name.db")"))),
            "invalid JSON body for plugin:sql|load: [json.exception.parse_error.101] parse error at line 1, "
            "column 33: syntax error while parsing object - unexpected end of input; expected '}'");
  InvokeRequest bad = write(bytes);
  // 56 characters, over the inline size, so a worker finds the bad text. The refusal matches the
  // inline path's wording.
  bad.payload = okno::PayloadText::copy_of(std::string(56, '*'));
  EXPECT_EQ(refusal(send_large(std::move(bad))),
            "invalid invoke payload for plugin:fs|write_text_file: not whole base64 text (56 characters)");
}

// Sizes are judged from the text's length, before any of it is decoded, and
// only after every check that comes before the payload.
TEST_F(LargeCalls, OversizedPayloadsAreRefusedBeforeDecoding) {
  const std::string tooLarge = "payload of plugin:fs|write_text_file is larger than the limit of 64 bytes";
  struct Case {
    const char* what;
    InvokeRequest request;
    std::string text;
  };
  auto junk = [](InvokeRequest r) {
    // 88 base64 characters would decode to 88 / 4 × 3 = 66 bytes. The size comes from the length
    // alone, so this text is refused for size, not for its characters.
    r.payload = okno::PayloadText::copy_of(std::string(4 * 22, '*'));  // 66 bytes if it decoded
    return r;
  };
  auto with = [](InvokeRequest r, auto change) {
    change(r);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"65 bytes", write(std::string(65, 'a')), tooLarge});
  cases.push_back({"not base64, too long", junk(write("")), tooLarge});
  // okno-payload-size declares the size of a whole upload in parts. Declaring 65 is refused even
  // though this part holds only 3 bytes.
  cases.push_back({"declares 65", write("abc", "okno-payload-size", "65"), tooLarge});
  cases.push_back({"declares junk", write("abc", "okno-payload-size", "6x"),
                   "invalid payload size for plugin:fs|write_text_file: \"6x\""});
  // 12 bytes sent against a declared 10.
  cases.push_back({"declares less", write(std::string(12, 'a'), "okno-payload-size", "10"),
                   "payload of plugin:fs|write_text_file is longer than the 10 bytes it declared"});
  // An upload number that was never handed out.
  cases.push_back({"unknown upload", write("abc", "okno-payload-upload", "7"),
                   "unknown payload upload 7 for plugin:fs|write_text_file"});
  // These carry the oversized junk but get an earlier check's refusal. The key, ACL and content
  // type come before the size.
  cases.push_back({"wrong key", with(junk(write("")), [](auto& r) { r.headers["okno-invoke-key"] = "x"; }),
                   "invalid invoke key"});
  cases.push_back({"remote page", with(junk(write("")), [](auto& r) { r.pageUrl = "https://example.com/"; }),
                   "Command plugin:fs|write_text_file not allowed by ACL"});
  cases.push_back({"no content type", with(junk(write("")), [](auto& r) { r.headers.erase("content-type"); }),
                   "unsupported content type \"\" for plugin:fs|write_text_file"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InvokeReply> replies;
    large->dispatch(std::move(c.request), [&](InvokeReply r) { replies.push_back(std::move(r)); });
    // Every one is refused within dispatch, before any work reaches a worker or the loop.
    ASSERT_EQ(replies.size(), 1u);  // at once
    EXPECT_EQ(refusal(replies[0]), c.text);
  }
  EXPECT_TRUE(fs().calls.empty());
  // The cases show binary units for exact multiples of 1024 and plain bytes for 1025.
  EXPECT_EQ(okno::size_text(64 * 1024 * 1024), "64 MiB");
  EXPECT_EQ(okno::size_text(128 * 1024 * 1024), "128 MiB");
  EXPECT_EQ(okno::size_text(65 * 1024), "65 KiB");
  EXPECT_EQ(okno::size_text(1025), "1025 bytes");
}

// Calls whose payload is above the inline size share the in-flight budget
// until they are answered; small calls do not count.
TEST_F(LargeCalls, CallsInFlightHoldTheirPayloadsAgainstOneBudget) {
  // A deque keeps references to earlier elements valid as more are added, which the callbacks'
  // captured got relies on.
  std::deque<std::optional<InvokeReply>> replies;  // answers may come after the call's turn
  std::vector<okno::Responder> held;               // dropped first: they still answer
  // The fake keeps each responder unanswered, so its payload stays counted against the budget.
  fs().behaviour = [&](okno::CommandCall, okno::Responder respond) { held.push_back(std::move(respond)); };
  auto dispatched = [&](InvokeRequest r) {
    std::optional<InvokeReply>& got = replies.emplace_back();
    const std::size_t before = fs().calls.size();
    large->dispatch(std::move(r), [&got](InvokeReply reply) { got = std::move(reply); });
    // Runs the loop until the call is refused or reaches the plugin; nullopt means it was held.
    EXPECT_TRUE(main.run_until([&] { return got || fs().calls.size() > before; }));
    return got;
  };
  const std::string noRoom =
      "payload of plugin:fs|write_text_file does not fit in the 100 bytes that calls in flight may hold; try "
      "again when they have answered";
  EXPECT_FALSE(dispatched(write(std::string(60, 'a'))));  // held by the plugin
  // 60 held plus 41 is 101, over 100.
  EXPECT_EQ(refusal(*dispatched(write(std::string(41, 'b')))), noRoom);
  // A declared size counts before its bytes arrive: again 60 plus 41.
  EXPECT_EQ(refusal(*dispatched(write("cd", "okno-payload-size", "41"))), noRoom);
  EXPECT_FALSE(dispatched(write(std::string(40, 'e'))));  // fits: 100 in all
  // 16 bytes is the inline size, so it is taken inline and not counted.
  EXPECT_FALSE(dispatched(write(std::string(16, 'f'))));  // small: not counted
  // Answering frees that call's 60, leaving 40 held.
  held[0](CommandAnswer::ok(nullptr));                    // gives its 60 back
  EXPECT_FALSE(dispatched(write(std::string(60, 'g'))));
  // 17 is over the inline size, and 100 plus 17 does not fit.
  EXPECT_EQ(refusal(*dispatched(write(std::string(17, 'h')))), noRoom);
  // The dropped responders answer with "gave no answer", freeing all 100.
  held.clear();  // dropped unanswered: refused, and the budget given back
  EXPECT_FALSE(dispatched(write(std::string(64, 'i'))));
  // Five calls reached the plugin: 60, 40, 16, 60 and 64 bytes.
  EXPECT_EQ(fs().calls.size(), 5u);
  EXPECT_EQ(replies[0]->status, 200);
  // replies[3] is the 40-byte call, refused when its responder was dropped.
  EXPECT_EQ(refusal(*replies[3]), "command plugin:fs|write_text_file gave no answer");
}

TEST_F(LargeCalls, APayloadInPartsReachesThePluginWhole) {
  // 64 bytes, exactly the per-call limit.
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";  // 64
  std::string upload;
  // Parts start at offsets 0, 24 and 48; the last holds 16 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 24) {
    // The first part declares the whole size; later parts name the upload number that the first
    // reply gave.
    InvokeRequest r = upload.empty() ? write(bytes.substr(at, 24), "okno-payload-size", "64")
                                     : write(bytes.substr(at, 24), "okno-payload-upload", upload);
    r.headers["part"] = std::to_string(at);
    InvokeReply reply = send_large(std::move(r));
    ASSERT_EQ(reply.status, 200) << text(reply);
    // Until the last part, the reply is the upload number and the plugin is not called.
    if (at + 24 < bytes.size()) {
      EXPECT_TRUE(fs().calls.empty());
      upload = text(reply);  // the upload's number
      // This dispatcher's first upload is numbered 1.
      EXPECT_EQ(upload, "1");
    }
  }
  ASSERT_EQ(fs().calls.size(), 1u);
  EXPECT_EQ(bytes_of(fs().calls[0]), bytes);
  // The call's headers are those of its last request, without the bridge's.
  EXPECT_EQ(fs().calls[0].headers,
            (std::map<std::string, std::string>{
                {"content-type", "application/octet-stream"}, {"part", "48"}, {"path", "x.txt"}}));
  // Done with: its number is no longer known.
  EXPECT_EQ(refusal(send_large(write("ab", "okno-payload-upload", "1"))),
            "unknown payload upload 1 for plugin:fs|write_text_file");
}

// A part that does not fit its upload is refused and ends the upload: no
// plugin ever sees part of a payload.
TEST_F(LargeCalls, AWrongPartEndsItsUpload) {
  struct Case {
    const char* what;
    std::function<InvokeRequest(const std::string& upload)> part;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"past the declared size",
       [](auto& id) { return write(std::string(30, 'x'), "okno-payload-upload", id); },
       "payload of plugin:fs|write_text_file is longer than the 40 bytes it declared"},
      {"not base64",
       [](auto& id) {
         InvokeRequest r = write("", "okno-payload-upload", id);
         r.payload = okno::PayloadText::copy_of("@@@@");
         return r;
       },
       "invalid invoke payload for plugin:fs|write_text_file: not whole base64 text (4 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens a new 40-byte upload with a 20-byte first part.
    const std::string upload = text(send_large(write(std::string(20, 'a'), "okno-payload-size", "40")));
    EXPECT_EQ(refusal(send_large(c.part(upload))), c.text);
    // After the refusal, the same number is no longer known.
    EXPECT_EQ(refusal(send_large(write(std::string(20, 'a'), "okno-payload-upload", upload))),
              "unknown payload upload " + upload + " for plugin:fs|write_text_file");
  }
  // Another command, or another window, cannot continue an upload.
  const std::string upload = text(send_large(write(std::string(20, 'a'), "okno-payload-size", "40")));
  // The same number on another command is unknown to it, and the upload survives, as the last part
  // shows.
  InvokeRequest other = request("plugin:fs|read_text_file", std::string(20, 'a'), "application/octet-stream");
  other.headers["okno-payload-upload"] = upload;
  EXPECT_EQ(refusal(send_large(std::move(other))),
            "unknown payload upload " + upload + " for plugin:fs|read_text_file");
  InvokeRequest elsewhere = write(std::string(20, 'a'), "okno-payload-upload", upload);
  // Another window is refused by the ACL before the upload is looked up.
  elsewhere.windowLabel = "other";
  elsewhere.webviewLabel = "other";
  EXPECT_EQ(refusal(send_large(std::move(elsewhere))),
            "Command plugin:fs|write_text_file not allowed by ACL");
  // Neither attempt ended the upload, so the right part still completes it.
  EXPECT_EQ(send_large(write(std::string(20, 'b'), "okno-payload-upload", upload)).status, 200);
  ASSERT_EQ(fs().calls.size(), 1u);
  EXPECT_EQ(bytes_of(fs().calls[0]), std::string(20, 'a') + std::string(20, 'b'));
}

// An upload left unfinished is dropped after the idle time, and its share of
// the budget is given back.
TEST_F(LargeCalls, AnIdleUploadIsDropped) {
  // Zero idle time: the upload counts as idle as soon as any later check sees it.
  auto quick = make({16, 64, 100, std::chrono::milliseconds(0)});
  const std::string upload =
      text(send_large(write(std::string(20, 'a'), "okno-payload-size", "64"), quick.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(refusal(send_large(write(std::string(20, 'a'), "okno-payload-upload", upload), quick.get())),
            "unknown payload upload " + upload + " for plugin:fs|write_text_file");
  // 64 more would not fit beside the dropped upload's 64.
  EXPECT_EQ(send_large(write(std::string(64, 'c'), "okno-payload-size", "64"), quick.get()).status, 200);

  // Left alone, an upload goes by a timer of its own: no later call is needed.
  auto timed = make({16, 64, 100, std::chrono::milliseconds(50)});
  EXPECT_EQ(send_large(write(std::string(20, 'a'), "okno-payload-size", "64"), timed.get()).status, 200);
  // The declared 64 bytes are held from the first part on, not just the 20 sent.
  EXPECT_EQ(timed->payload_bytes_held(), 64u);
  // The drop timer, posted through post_after, runs in the loop and frees the budget without any
  // further call.
  EXPECT_TRUE(main.run_until([&] { return timed->payload_bytes_held() == 0; }));
}

// An upload belongs to its page: a new page in the window drops what the one
// before left unfinished, also a part still being decoded.
TEST_F(LargeCalls, ANewPageDropsTheUploadsOfTheOneBefore) {
  const std::string upload = text(send_large(write(std::string(20, 'a'), "okno-payload-size", "64")));
  EXPECT_EQ(large->payload_bytes_held(), 64u);
  // Dropping another label leaves main's upload and its 64 bytes.
  large->drop_uploads_of("other");
  EXPECT_EQ(large->payload_bytes_held(), 64u);
  std::optional<InvokeReply> late;
  large->dispatch(write(std::string(20, 'b'), "okno-payload-upload", upload),
                  [&](InvokeReply r) { late = std::move(r); });
  // The part is still on a worker. When it finishes, it finds its upload gone and is refused.
  large->drop_uploads_of("main");  // while that part is decoded
  ASSERT_TRUE(main.run_until([&] { return late.has_value(); }));
  EXPECT_EQ(refusal(*late), "unknown payload upload " + upload + " for plugin:fs|write_text_file");
  EXPECT_EQ(large->payload_bytes_held(), 0u);
  // The new page has the whole budget.
  EXPECT_EQ(send_large(write(std::string(20, 'c'), "okno-payload-size", "64")).status, 200);
  // 36 bytes is over the inline size and fits beside the new upload's 64, for 100 in all.
  EXPECT_EQ(send_large(write(std::string(36, 'd'))).status, 200);
  // Only this write reached the plugin; the new 64-byte upload is still open after its first 20
  // bytes.
  EXPECT_TRUE(fs().calls.size() == 1 && bytes_of(fs().calls[0]) == std::string(36, 'd'));
}

TEST(OriginOfUrl, LocalOnlyForTheShellsOwnSchemesOnLocalhostWhateverThePort) {
  // Local means scheme okno or ipc, in any ASCII case, and host localhost, ipc.localhost or
  // okno.localhost, with a port of digits or none. Userinfo, other hosts, a trailing dot, an IPv6
  // literal, http and URLs without a host are not local.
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
      // A non-local URL is kept verbatim as the origin's url.
      EXPECT_EQ(o.url, url);
    }
  }
}

}  // namespace
