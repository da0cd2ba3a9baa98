#include "okno/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "okno/mutex.hpp"
#include "okno/text.hpp"

namespace okno {

namespace {

constexpr std::size_t kMaxJsonDepth = 512;

struct SchemeAndHost {
  std::string scheme;
  std::string authority;
};

// Scheme and host of a URL, the port dropped. Nothing for a URL without
// "://", with user info, or with a port that is not all digits.
std::optional<SchemeAndHost> scheme_and_host(std::string_view url) {
  const std::size_t colon = url_scheme_length(url);
  if (colon == 0 || url.substr(colon, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  if (auto port = rest.rfind(':');
      port != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    for (char c : rest.substr(port + 1))
      if (c < '0' || c > '9') return std::nullopt;
    rest = rest.substr(0, port);
  }
  return SchemeAndHost{ascii_lower(url.substr(0, colon)), ascii_lower(rest)};
}

// Constant-time comparison of the invoke key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string media_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  std::string_view v = it->second;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ascii_lower(v);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The payloads above the inline size of the calls in flight, bounded
// together. Shares are given back from any thread.
class PayloadBudget : public std::enable_shared_from_this<PayloadBudget> {
 public:
  explicit PayloadBudget(std::size_t limit) : limit_(limit) {}

  // Bytes of the budget, given back when the share is released or destroyed.
  class Share {
   public:
    Share() = default;
    Share(std::shared_ptr<PayloadBudget> budget, std::size_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Share(Share&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    void release() {
      if (budget_) budget_->give_back(bytes_);
      budget_.reset();
      bytes_ = 0;
    }

   private:
    std::shared_ptr<PayloadBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A share of bytes; nothing when the shares out would pass the limit.
  std::optional<Share> take(std::size_t bytes) OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (bytes > limit_ - used_) return std::nullopt;
    used_ += bytes;
    return Share(shared_from_this(), bytes);
  }

 private:
  void give_back(std::size_t bytes) OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    used_ -= bytes;
  }

  const std::size_t limit_;
  Mutex mu_;
  std::size_t used_ OKNO_GUARDED_BY(mu_) = 0;  // never above limit_
};

// Answers the page exactly once, also when the plugin drops its responder
// without answering; gives the call's budget share back then.
class ReplyOnce {
 public:
  ReplyOnce(std::function<void(InvokeReply)> reply, std::string origin, std::string fullName,
            PayloadBudget::Share share)
      : reply_(std::move(reply)),
        origin_(std::move(origin)),
        fullName_(std::move(fullName)),
        share_(std::move(share)) {}
  ~ReplyOnce() {
    try {
      answer(CommandAnswer::refuse("command " + fullName_ + " gave no answer"));
    } catch (...) {
    }
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void answer(CommandAnswer a) {
    if (done_.exchange(true)) return;
    reply_(make_invoke_reply(std::move(a), origin_));
    share_.release();
  }

 private:
  std::function<void(InvokeReply)> reply_;
  std::string origin_;
  std::string fullName_;
  PayloadBudget::Share share_;
  std::atomic<bool> done_{false};
};

// A payload arriving in parts. Its bytes belong to the worker decoding a part
// while busy is set, otherwise to the dispatching thread.
struct Upload {
  std::uint64_t id = 0;
  std::string name;  // the command, its media type and the window it came from
  std::string type;
  std::string windowLabel;
  std::size_t size = 0;             // declared, decoded
  std::vector<std::uint8_t> bytes;  // received so far; capacity size
  PayloadBudget::Share share;
  bool busy = false;  // a part is being decoded
  std::chrono::steady_clock::time_point lastPart;
};

// One request past the access decision, on its way to its plugin.
struct Pending {
  std::string name;
  Plugin* plugin = nullptr;
  std::string pluginName;
  std::string command;
  std::string type;
  std::map<std::string, std::string> headers;
  std::vector<std::uint64_t> scopeIds;
  std::string replyOrigin;
  std::function<void(InvokeReply)> reply;

  PayloadText payload;              // this request's text, until decoded
  std::shared_ptr<Upload> upload;   // when the payload comes in parts
  std::vector<std::uint8_t> bytes;  // the whole payload, decoded
  PayloadBudget::Share share;       // for a payload above the inline size
  InvokeBody body;

  void answer(CommandAnswer a) { reply(make_invoke_reply(std::move(a), replyOrigin)); }
  void refuse(std::string text) { answer(CommandAnswer::refuse(std::move(text))); }
};

std::string not_whole_text(const std::string& name, std::size_t characters) {
  return "invalid invoke payload for " + name + ": not whole base64 text (" + std::to_string(characters) +
         " characters)";
}

std::string too_large_text(const std::string& name, std::size_t limit) {
  return "payload of " + name + " is larger than the limit of " + size_text(limit);
}

std::string longer_than_declared_text(const std::string& name, std::size_t size) {
  return "payload of " + name + " is longer than the " + std::to_string(size) + " bytes it declared";
}

std::string no_room_text(const std::string& name, std::size_t limit) {
  return "payload of " + name + " does not fit in the " + size_text(limit) +
         " that calls in flight may hold; try again when they have answered";
}

// A size or an upload number: decimal digits only.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Hands the call to its plugin; from here on the plugin answers.
void hand_over(Pending& p) {
  auto state = std::make_shared<ReplyOnce>(std::move(p.reply), p.replyOrigin, p.name, std::move(p.share));
  CommandCall call;
  call.fullName = p.name;
  call.plugin = std::move(p.pluginName);
  call.command = std::move(p.command);
  call.body = std::move(p.body);
  call.headers = std::move(p.headers);
  call.scopeIds = std::move(p.scopeIds);
  Responder respond = [state](CommandAnswer a) { state->answer(std::move(a)); };
  // invoke() does not throw (okno/result.hpp); this only guards the page's
  // answer against a plugin that breaks that rule or runs out of memory.
  try {
    p.plugin->invoke(std::move(call), std::move(respond));
  } catch (const std::exception& e) {
    state->answer(CommandAnswer::refuse("command " + p.name + " failed: " + e.what()));
  } catch (...) {
    state->answer(CommandAnswer::refuse("command " + p.name + " failed"));
  }
}

}  // namespace

// What the dispatcher shares with its work in progress.
struct Dispatcher::Shared : std::enable_shared_from_this<Dispatcher::Shared> {
  Shared(PayloadLimits l, DispatchThreads t)
      : limits(l), threads(std::move(t)), budget(std::make_shared<PayloadBudget>(l.inFlightMax)) {}

  const PayloadLimits limits;
  const DispatchThreads threads;
  const std::shared_ptr<PayloadBudget> budget;
  // The dispatching thread only.
  std::map<std::uint64_t, std::shared_ptr<Upload>> uploads;
  std::uint64_t lastUpload = 0;

  // Runs work, then next on the dispatching thread: work on a worker and
  // next through toMain when offload is asked and there are threads,
  // otherwise both at once. work returns a refusal text or nothing; an
  // exception it throws becomes "command ... failed: ...".
  void step(const std::shared_ptr<Pending>& p, bool offload, std::function<std::optional<std::string>()> work,
            std::function<void(std::optional<std::string>)> next) {
    auto guarded = [p, work = std::move(work)]() -> std::optional<std::string> {
      try {
        return work();
      } catch (const std::exception& e) {
        return "command " + p->name + " failed: " + e.what();
      }
    };
    if (!offload || threads.runtime == nullptr || !threads.toMain) return next(guarded());
    threads.runtime->spawn([self = shared_from_this(), guarded = std::move(guarded), next = std::move(next)] {
      self->threads.toMain([refusal = guarded(), next] { next(refusal); });
    });
  }

  void drop_idle_uploads() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(uploads, [&](const auto& entry) {
      return !entry.second->busy && now - entry.second->lastPart > limits.uploadIdle;
    });
  }

  void drop(const Upload& upload) {
    if (auto it = uploads.find(upload.id); it != uploads.end() && it->second.get() == &upload)
      uploads.erase(it);
  }

  // Decodes the request's part of the payload, then goes on with the call.
  void take_part(const std::shared_ptr<Pending>& p, std::size_t partSize) {
    step(
        p, partSize > limits.inlineMax,
        [p]() -> std::optional<std::string> {
          const std::size_t characters = p->payload.text.size();
          std::vector<std::uint8_t>& into = p->upload ? p->upload->bytes : p->bytes;
          const bool whole = base64_decode_append(p->payload.text, into);
          p->payload = {};  // the request's text is no longer needed
          if (!whole) return not_whole_text(p->name, characters);
          return std::nullopt;
        },
        [self = shared_from_this(), p](std::optional<std::string> refusal) {
          self->after_part(p, std::move(refusal));
        });
  }

  void after_part(const std::shared_ptr<Pending>& p, std::optional<std::string> refusal) {
    if (const std::shared_ptr<Upload> upload = std::move(p->upload)) {
      upload->busy = false;
      upload->lastPart = std::chrono::steady_clock::now();
      auto kept = uploads.find(upload->id);
      if (!refusal && (kept == uploads.end() || kept->second != upload))  // dropped meanwhile
        refusal = "unknown payload upload " + std::to_string(upload->id) + " for " + p->name;
      if (refusal) {
        drop(*upload);
      } else if (upload->bytes.size() < upload->size) {
        return p->answer(CommandAnswer::ok(Json(upload->id)));  // the next part may come
      } else {
        p->bytes = std::move(upload->bytes);
        p->share = std::move(upload->share);
        drop(*upload);
      }
    }
    if (refusal) return p->refuse(std::move(*refusal));
    make_body(p);
  }

  // The payload as the plugin gets it: raw bytes, or parsed JSON.
  void make_body(const std::shared_ptr<Pending>& p) {
    if (p->type != "application/json") {
      p->body.kind = InvokeBody::Kind::Raw;
      p->body.raw = std::move(p->bytes);
      return hand_over(*p);
    }
    step(
        p, p->bytes.size() > limits.inlineMax,
        [p]() -> std::optional<std::string> {
          const std::vector<std::uint8_t> bytes = std::move(p->bytes);
          const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          if (json_nesting_depth(text) > kMaxJsonDepth)
            return "invalid JSON body for " + p->name + ": nested deeper than " +
                   std::to_string(kMaxJsonDepth);
          try {
            p->body.json = Json::parse(text);
          } catch (const std::exception& e) {
            return "invalid JSON body for " + p->name + ": " + e.what();
          }
          return std::nullopt;
        },
        [p](std::optional<std::string> refusal) {
          if (refusal) return p->refuse(std::move(*refusal));
          hand_over(*p);
        });
  }
};

PayloadText PayloadText::copy_of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return PayloadText{*owned, owned};
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Origin origin_of_url(std::string_view url, std::string_view pageOrigin) {
  auto page = scheme_and_host(pageOrigin);
  auto got = scheme_and_host(url);
  if (page && got) {
    if (got->scheme == page->scheme && got->authority == page->authority) return Origin::local();
    for (const std::string& scheme : {page->scheme, std::string("ipc")}) {
      if (got->scheme != scheme) continue;
      if (got->authority == "localhost" || got->authority == page->scheme + ".localhost" ||
          got->authority == "ipc.localhost")
        return Origin::local();
    }
  }
  return Origin::remote(std::string(url));
}

std::string answer_origin(std::string_view originHeader, std::string_view pageOrigin) {
  const bool token =
      !originHeader.empty() && std::all_of(originHeader.begin(), originHeader.end(),
                                           [](char c) { return c > ' ' && c < 0x7F && c != ','; });
  return std::string(token ? originHeader : pageOrigin);
}

Dispatcher::Dispatcher(AccessChecker& access, PluginList& plugins, std::string invokeKey,
                       std::string pageOrigin, PayloadLimits limits, DispatchThreads threads)
    : access_(access),
      plugins_(plugins),
      invokeKey_(std::move(invokeKey)),
      pageOrigin_(std::move(pageOrigin)),
      shared_(std::make_shared<Shared>(limits, std::move(threads))) {}

Dispatcher::~Dispatcher() = default;

InvokeReply make_invoke_reply(CommandAnswer answer, const std::string& origin) {
  InvokeReply r;
  r.headers = {{"Access-Control-Allow-Origin", origin},
               {"Access-Control-Expose-Headers", "Content-Type"},
               {"Vary", "Origin"}};
  switch (answer.kind) {
    case CommandAnswer::Kind::Json:
      r.contentType = "application/json";
      r.body = bytes_of(dump(answer.json));
      break;
    case CommandAnswer::Kind::Raw:
      r.contentType = "application/octet-stream";
      r.body = std::move(answer.raw);
      break;
    case CommandAnswer::Kind::Refusal:
      r.status = 400;
      r.contentType = "application/json";
      r.body = bytes_of(dump(Json(answer.refusal)));
      break;
  }
  return r;
}

void Dispatcher::dispatch(InvokeRequest request, std::function<void(InvokeReply)> reply) {
  const std::string replyOrigin = answer_origin(request.originHeader, pageOrigin_);
  auto refuse = [&](std::string text) {
    reply(make_invoke_reply(CommandAnswer::refuse(std::move(text)), replyOrigin));
  };

  if (request.method != "POST") return refuse("method " + request.method + " is not allowed on the bridge");
  auto key = request.headers.find(std::string(kInvokeKeyHeader));
  if (key == request.headers.end() || !same_key(key->second, invokeKey_)) return refuse("invalid invoke key");

  Origin origin = origin_of_url(request.pageUrl, pageOrigin_);
  if (origin.kind == Origin::Kind::Local && !request.originHeader.empty()) {
    Origin header = origin_of_url(request.originHeader, pageOrigin_);
    if (header.kind == Origin::Kind::Remote) origin = std::move(header);
  }

  auto decoded = percent_decode_strict(request.path);
  if (!decoded) return refuse("invalid command name " + request.path);
  const std::string& name = *decoded;

  constexpr std::string_view prefix = "plugin:";
  const bool pluginCommand = name.compare(0, prefix.size(), prefix) == 0;
  if (!pluginCommand && origin.kind == Origin::Kind::Local && !access_.has_application_manifest())
    return refuse("Command " + name + " not found");  // this application defines no commands

  auto allowed = access_.resolve_access(name, request.windowLabel, request.webviewLabel, origin);
  if (!allowed) return refuse("Command " + name + " not allowed by ACL");

  auto bar = name.find('|');
  if (!pluginCommand || bar == std::string::npos) return refuse("Command " + name + " not found");
  std::string pluginName = name.substr(prefix.size(), bar - prefix.size());
  std::string command = name.substr(bar + 1);

  Plugin* plugin = nullptr;
  for (auto& p : plugins_)
    if (p && p->name() == pluginName) plugin = p.get();
  if (plugin == nullptr) {
    if (access_.manifests().contains("core:" + pluginName)) return refuse(command_not_implemented_text(name));
    return refuse("plugin " + pluginName + " not found");
  }

  std::string type = media_type(request.headers);
  if (type != "application/json" && type != "application/octet-stream")
    return refuse("unsupported content type \"" + type + "\" for " + name);
  // Taken whole or not at all: a payload that does not decode completely is
  // refused, so no plugin ever acts on part of what the page sent. Its size
  // is judged from its length, before any of it is decoded.
  if (!request.payload) return refuse("missing invoke payload for " + name);
  const std::optional<std::size_t> partSize = base64_decoded_size(request.payload->text);
  if (!partSize) return refuse(not_whole_text(name, request.payload->text.size()));

  Shared& shared = *shared_;
  const PayloadLimits& limits = shared.limits;
  auto header = [&](std::string_view headerName) -> const std::string* {
    auto it = request.headers.find(std::string(headerName));
    return it == request.headers.end() ? nullptr : &it->second;
  };
  auto p = std::make_shared<Pending>();
  if (const std::string* number = header(kPayloadUploadHeader)) {
    // A further part of a payload sent in parts.
    shared.drop_idle_uploads();
    std::shared_ptr<Upload> upload;
    if (auto id = parse_number(*number)) {
      if (auto it = shared.uploads.find(*id); it != shared.uploads.end()) upload = it->second;
    }
    if (!upload || upload->name != name || upload->type != type || upload->windowLabel != request.windowLabel)
      return refuse("unknown payload upload " + *number + " for " + name);
    if (upload->busy) {
      shared.drop(*upload);
      return refuse("payload part for " + name + " came before the previous one was taken");
    }
    if (*partSize > upload->size - upload->bytes.size()) {
      shared.drop(*upload);
      return refuse(longer_than_declared_text(name, upload->size));
    }
    upload->busy = true;
    p->upload = std::move(upload);
  } else if (const std::string* declared = header(kPayloadSizeHeader)) {
    // The first part of a payload sent in parts.
    const std::optional<std::uint64_t> size = parse_number(*declared);
    if (!size) return refuse("invalid payload size for " + name + ": \"" + *declared + "\"");
    if (*size > limits.callMax) return refuse(too_large_text(name, limits.callMax));
    if (*partSize > *size) return refuse(longer_than_declared_text(name, *size));
    shared.drop_idle_uploads();
    std::optional<PayloadBudget::Share> share = shared.budget->take(*size);
    if (!share) return refuse(no_room_text(name, limits.inFlightMax));
    auto upload = std::make_shared<Upload>();
    upload->id = ++shared.lastUpload;
    upload->name = name;
    upload->type = type;
    upload->windowLabel = request.windowLabel;
    upload->size = *size;
    upload->bytes.reserve(*size);
    upload->share = std::move(*share);
    upload->busy = true;
    shared.uploads.emplace(upload->id, upload);
    p->upload = std::move(upload);
  } else {
    // The whole payload in this request.
    if (*partSize > limits.callMax) return refuse(too_large_text(name, limits.callMax));
    if (*partSize > limits.inlineMax) {
      shared.drop_idle_uploads();
      std::optional<PayloadBudget::Share> share = shared.budget->take(*partSize);
      if (!share) return refuse(no_room_text(name, limits.inFlightMax));
      p->share = std::move(*share);
    }
  }

  for (std::string_view own : {kInvokeKeyHeader, kPayloadSizeHeader, kPayloadUploadHeader})
    request.headers.erase(std::string(own));
  p->name = name;
  p->plugin = plugin;
  p->pluginName = std::move(pluginName);
  p->command = std::move(command);
  p->type = std::move(type);
  p->headers = std::move(request.headers);
  p->scopeIds = command_scope_ids(*allowed);
  p->replyOrigin = replyOrigin;
  p->reply = std::move(reply);
  p->payload = std::move(*request.payload);
  shared.take_part(p, *partSize);
}

}  // namespace okno
