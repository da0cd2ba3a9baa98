// The bridge's native end: any command name, headers and body through the real
// Dispatcher with the application's real access checker, the real fs and path
// plugins on a private HOME, and recording fakes under the names "sql",
// "event" and "window" that answer in every way a plugin can (header x-fake).
//
// Input, like an HTTP request:
//   <command path, percent-encoded>\n<name: value>\n...\n\n<payload>
// The payload is sent in base64 as the bridge sends it, unless an okno-payload
// header is given, which is then sent as it is. The parts headers
// (okno-payload-size, okno-payload-upload) reach the dispatcher as given;
// uploads live on from one input to the next.
// Pseudo headers ":method", ":page", ":origin", ":window" and ":webview" set the
// request's other fields (defaults: POST, okno://localhost/timers, none, "main",
// ""). Without an okno-invoke-key header the run's key is sent; the value "@"
// stands for it too.
//
// The configuration folder also holds a FIFO, a hard link to a file outside
// it and a symbolic link to that file: no call blocks on the FIFO, no answer
// carries the outside file's bytes, and no call changes that file.
//
// Every request is answered exactly once with 200 or 400 and the bridge's
// headers; a 400 body is a JSON string holding one of the shell's refusal
// texts; a fake is reached only by a granted call from a local page with the
// right key, POST, and without the key among the headers it sees.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "okno/dispatch.hpp"
#include "okno/plugins.hpp"
#include "okno/task_runtime.hpp"
#include "okno/text.hpp"
#include "tikora/access.hpp"

namespace {

constexpr std::string_view kOrigin = "okno://localhost";
const std::string kKey = "fuzzfuzzfuzzfuzzfuzz";
constexpr std::string_view kSecret = "outside secret";

struct Seen {
  bool reached = false;
  okno::CommandCall call;
};

// A plugin that records the call and answers as the header x-fake says.
class FakePlugin final : public okno::Plugin {
 public:
  FakePlugin(std::string name, Seen& seen, okno::Responder& late, okno::TaskRuntime& runtime)
      : name_(std::move(name)), seen_(seen), late_(late), runtime_(runtime) {}
  std::string_view name() const override { return name_; }

  void invoke(okno::CommandCall call, okno::Responder respond) override {
    const auto mode = call.headers.contains("x-fake") ? call.headers.at("x-fake") : std::string("ok");
    seen_.reached = true;
    seen_.call = call;
    if (mode == "raw") return respond(okno::CommandAnswer::bytes({0, 1, 2, 0xFF}));
    if (mode == "refuse") return respond(okno::CommandAnswer::refuse("fake refusal"));
    if (mode == "throw") throw std::runtime_error("fake failure");
    if (mode == "throw-after") {
      respond(okno::CommandAnswer::ok(nullptr));
      throw 1;
    }
    if (mode == "drop") return;
    if (mode == "twice") {
      respond(okno::CommandAnswer::ok(1));
      respond(okno::CommandAnswer::ok(2));
      return;
    }
    if (mode == "late") {
      late_ = std::move(respond);
      return;
    }
    if (mode == "worker") {
      runtime_.spawn([respond = std::move(respond)] { respond(okno::CommandAnswer::ok("from a worker")); });
      return;
    }
    okno::Json echo = {{"command", call.fullName}};
    if (call.body.kind == okno::InvokeBody::Kind::Json) echo["body"] = call.body.json;
    else echo["bytes"] = call.body.raw.size();
    respond(okno::CommandAnswer::ok(std::move(echo)));
  }

 private:
  std::string name_;
  Seen& seen_;
  okno::Responder& late_;
  okno::TaskRuntime& runtime_;
};

struct World {
  std::unique_ptr<okno::AccessChecker> checker;
  okno::TaskRuntime runtime{1};  // one worker: a task queued last runs after all others
  okno::PluginHost host;
  okno::PluginList plugins;
  Seen seen;
  okno::Responder late;
  std::unique_ptr<okno::Dispatcher> dispatcher;

  std::filesystem::path secret;  // outside the configuration folder

  World() {
    namespace fs = std::filesystem;
    const auto home = fuzz::make_sandbox_home();
    const auto config = home / ".config" / "org.tikora.app";
    fs::create_directories(config);
    std::ofstream(config / "config.toml") << "[sound]\nsound_id = \"alarm_beep\"\n";
    secret = home / "secret.txt";
    std::ofstream(secret) << kSecret;
    fs::create_hard_link(secret, config / "hardlink.toml");
    fs::create_symlink(secret, config / "link-out.toml");
    FUZZ_CHECK(::mkfifo((config / "fifo.toml").c_str(), 0644) == 0, "mkfifo");
    checker = tikora::make_access_checker().value();
    host.runtime = &runtime;
    host.scopes = checker.get();
    host.identifier = "org.tikora.app";
    plugins.push_back(okno::plugins::make_fs_plugin());
    plugins.push_back(okno::plugins::make_path_plugin());
    for (const char* name : {"sql", "event", "window"})
      plugins.push_back(std::make_unique<FakePlugin>(name, seen, late, runtime));
    for (auto& p : plugins) FUZZ_CHECK(p->setup(host).ok(), p->name());
    dispatcher = std::make_unique<okno::Dispatcher>(*checker, plugins, kKey, std::string(kOrigin));
  }

  // Waits until every task queued so far has run.
  void drain() {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    runtime.spawn([&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }), "worker stuck");
  }
};

// Refusal texts of the dispatcher, the plugins and the fakes ("*": any text).
constexpr std::string_view kRefusals[] = {
    "method * is not allowed on the bridge",
    "invalid invoke key",
    "invalid command name *",
    "Command * not found",
    "Command * not allowed by ACL",
    "command * is not implemented",
    "plugin * not found",
    "invalid JSON body for *",
    "missing invoke payload for *",
    "invalid invoke payload for *: not whole base64 text (* characters)",
    "unsupported content type \"*\" for *",
    "payload of * is larger than the limit of *",
    "payload of * is longer than the * bytes it declared",
    "payload of * does not fit in the * that calls in flight may hold; try again when they have answered",
    "invalid payload size for *: \"*\"",
    "unknown payload upload * for *",
    "payload part for * came before the previous one was taken",
    "command * failed",
    "command * failed: *",
    "command * gave no answer",
    "command * missing required key *",
    "invalid args `*` for command `*`: *",
    "command * expected an argument object but received *",
    "unknown path",
    "forbidden path: *",
    "failed to open file at path: * with error: *",
    "failed to read file as text at path: * with error: *",
    "failed to write bytes to file at path: * with error: *",
    "unexpected invoke body",
    "missing file path",
    "path is not a valid UTF-8",
    "path contains a NUL character",
    "path * must not contain a parent-directory (..) component",
    "URL * is not a file: URL",
    "URL * does not name a local file",
    "URL * has an encoded separator or NUL character in its path",
    "path contains invalid UTF-8 characters",
    "fake refusal",
};

bool known_refusal(std::string_view text) {
  for (std::string_view form : kRefusals)
    if (fuzz::glob_match(form, text)) return true;
  return false;
}

struct Parsed {
  okno::InvokeRequest request;
  bool rightKey = true;
  std::optional<std::string> payload;  // what a plugin must receive, when it decodes
};

Parsed parse(std::string_view in) {
  Parsed p;
  auto& r = p.request;
  r.method = "POST";
  r.pageUrl = "okno://localhost/timers";
  r.windowLabel = "main";
  auto line = [&in]() {
    const auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return l;
  };
  r.path = std::string(line());
  bool keySent = false;
  while (!in.empty()) {
    const std::string_view l = line();
    if (l.empty()) break;
    const auto colon = l.find(':', 1);
    std::string name(l.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == ":method") r.method = value;
    else if (name == ":page") r.pageUrl = value;
    else if (name == ":origin") r.originHeader = value;
    else if (name == ":window") r.windowLabel = value;
    else if (name == ":webview") r.webviewLabel = value;
    else if (name == okno::kInvokeKeyHeader) {
      keySent = true;
      r.headers[name] = value == "@" ? kKey : std::string(value);
    } else {
      r.headers[name] = value;
    }
  }
  if (!keySent) r.headers[std::string(okno::kInvokeKeyHeader)] = kKey;
  p.rightKey = r.headers[std::string(okno::kInvokeKeyHeader)] == kKey;
  const std::string payloadHeader(okno::kPayloadHeader);
  auto given = r.headers.find(payloadHeader);
  std::string text = given == r.headers.end() ? okno::base64_encode(in) : given->second;
  if (given != r.headers.end()) r.headers.erase(given);
  p.payload = okno::base64_decode_strict(text);
  r.payload = okno::PayloadText::copy_of(std::move(text));
  return p;
}

std::string media_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  std::string v = it->second.substr(0, it->second.find(';'));
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

void check_reached(World& w, const Parsed& p, const std::string& what) {
  const okno::CommandCall& call = w.seen.call;
  const auto& r = p.request;
  FUZZ_CHECK(r.method == "POST" && p.rightKey, what);
  FUZZ_CHECK(!call.headers.contains(std::string(okno::kInvokeKeyHeader)), what);
  FUZZ_CHECK(!call.headers.contains(std::string(okno::kPayloadHeader)), what);
  FUZZ_CHECK(p.payload.has_value(), what);
  const auto name = okno::percent_decode_strict(r.path);
  FUZZ_CHECK(name && *name == call.fullName, what);
  FUZZ_CHECK(call.fullName == "plugin:" + call.plugin + "|" + call.command, what);
  const okno::Origin page = okno::origin_of_url(r.pageUrl, kOrigin);
  FUZZ_CHECK(page.kind == okno::Origin::Kind::Local, what);
  FUZZ_CHECK(r.originHeader.empty() ||
                 okno::origin_of_url(r.originHeader, kOrigin).kind == okno::Origin::Kind::Local,
             what);
  FUZZ_CHECK(w.checker->resolve_access(call.fullName, r.windowLabel, r.webviewLabel, okno::Origin::local()),
             what);
  const std::string type = media_type(r.headers);
  if (call.body.kind == okno::InvokeBody::Kind::Raw) {
    // The last part of an upload ends the payload; a whole one is the payload.
    const std::string raw(call.body.raw.begin(), call.body.raw.end());
    const bool part = r.headers.contains(std::string(okno::kPayloadUploadHeader));
    FUZZ_CHECK(type == "application/octet-stream" && (part ? raw.ends_with(*p.payload) : raw == *p.payload),
               what);
  } else {
    FUZZ_CHECK(type == "application/json", what);
  }
}

void check_reply(const okno::InvokeReply& reply, const Parsed& p, const std::string& what) {
  FUZZ_CHECK(reply.status == 200 || reply.status == 400, what);
  const auto header = [&](const char* name) {
    auto it = reply.headers.find(name);
    return it == reply.headers.end() ? std::string("<none>") : it->second;
  };
  FUZZ_CHECK(header("Access-Control-Allow-Origin") == okno::answer_origin(p.request.originHeader, kOrigin),
             what);
  FUZZ_CHECK(header("Access-Control-Expose-Headers") == "Content-Type", what);
  FUZZ_CHECK(header("Vary") == "Origin", what);
  const std::string body(reply.body.begin(), reply.body.end());
  if (reply.contentType == "application/octet-stream") {
    FUZZ_CHECK(reply.status == 200, what);
    return;
  }
  FUZZ_CHECK(reply.contentType == "application/json", what + ": " + reply.contentType);
  const okno::Json json = okno::Json::parse(body, nullptr, false);
  FUZZ_CHECK(!json.is_discarded(), what + " -> " + fuzz::printable(body));
  if (reply.status == 400) {
    FUZZ_CHECK(json.is_string(), what + " -> " + fuzz::printable(body));
    const auto& text = json.get_ref<const std::string&>();
    FUZZ_CHECK(known_refusal(text), what + " -> " + fuzz::printable(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const Parsed parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string what = fuzz::printable(std::string_view(reinterpret_cast<const char*>(data), size));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<okno::InvokeReply> replies;
  world.seen = {};
  world.dispatcher->dispatch(parsed.request, [&](okno::InvokeReply reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
    cv.notify_all();
  });
  if (world.late) {
    auto late = std::move(world.late);
    world.late = nullptr;
    late(okno::CommandAnswer::ok("late"));
  }
  {
    std::unique_lock lock(mu);
    FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !replies.empty(); }),
               what + ": no reply");
  }
  world.drain();

  std::lock_guard lock(mu);
  FUZZ_CHECK(replies.size() == 1, what + ": " + std::to_string(replies.size()) + " replies");
  check_reply(replies.front(), parsed, what);
  const auto& body = replies.front().body;
  FUZZ_CHECK(std::search(body.begin(), body.end(), kSecret.begin(), kSecret.end()) == body.end(),
             what + ": answered the outside file");
  std::ifstream secret(world.secret, std::ios::binary);
  FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(secret), {}) == kSecret,
             what + ": changed the outside file");
  if (world.seen.reached) check_reached(world, parsed, what);
  return 0;
}
