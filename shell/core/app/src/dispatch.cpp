/*
 * Decides bridge calls in the order the header states: dispatch() answers through its local refuse
 * helper at the first failing check. Otherwise it fills a shared AdmittedCall and passes it, with
 * the payload text, to the PayloadIntake, which calls hand_over once the payload is judged and
 * decoded. hand_over wraps the reply in a shared ReplyOnce, so the page gets exactly one answer
 * whether the plugin answers, throws or drops its responder, and the call's budget share is then
 * released. origin_of_url and answer_origin classify the caller and pick the CORS origin for every
 * answer.
 */
#include "okno/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "okno/text.hpp"
#include "payload.hpp"

namespace okno {

namespace {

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
  // The authority ends at the first '/', '?' or '#'.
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
  // ORing the XOR of every byte pair means the time does not depend on where the first difference
  // lies; only a length mismatch returns early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string media_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  std::string_view v = it->second;
  // Parameters after ';' are dropped, so "Application/JSON; charset=utf-8" gives
  // "application/json". A missing header gives "", which dispatch refuses.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ascii_lower(v);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Compact output with UTF-8 kept as is; invalid UTF-8 is replaced instead of making dump throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Answers the page exactly once, also when the plugin drops its responder
// without answering; gives the call's budget share back then.
class ReplyOnce {
 public:
  ReplyOnce(std::function<void(InvokeReply)> reply, std::string origin, std::string fullName,
            detail::PayloadBudget::Share share)
      : reply_(std::move(reply)),
        origin_(std::move(origin)),
        fullName_(std::move(fullName)),
        share_(std::move(share)) {}
  // If nothing answered before the last holder goes, the page gets this refusal. Exceptions from
  // reply_ are swallowed so the destructor never throws.
  ~ReplyOnce() {
    try {
      answer(CommandAnswer::refuse("command " + fullName_ + " gave no answer"));
    } catch (...) {
    }
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void answer(CommandAnswer a) {
    // exchange lets only the first answer through, even across threads; the budget share is given
    // back only after the reply is sent.
    if (done_.exchange(true)) return;
    reply_(make_invoke_reply(std::move(a), origin_));
    share_.release();
  }

 private:
  std::function<void(InvokeReply)> reply_;
  std::string origin_;
  std::string fullName_;
  detail::PayloadBudget::Share share_;
  std::atomic<bool> done_{false};
};

// Hands the call to its plugin; from here on the plugin answers.
void hand_over(detail::AdmittedCall& p) {
  // Each copy of the responder shares this state, so the refusal in ~ReplyOnce fires only after
  // every copy is gone unanswered.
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

Origin origin_of_url(std::string_view url, std::string_view pageOrigin) {
  auto page = scheme_and_host(pageOrigin);
  auto got = scheme_and_host(url);
  if (page && got) {
    // Same scheme and host as the page origin, whatever the port.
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
      payloads_(std::make_shared<detail::PayloadIntake>(limits, std::move(threads), &hand_over)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::drop_uploads_of(std::string_view windowLabel) { payloads_->drop_uploads_of(windowLabel); }

std::size_t Dispatcher::payload_bytes_held() const { return payloads_->held(); }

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
      // For example, the refusal text invalid invoke key becomes status 400 with the body
      // "\"invalid invoke key\"".
      r.status = 400;
      r.contentType = "application/json";
      r.body = bytes_of(dump(Json(answer.refusal)));
      break;
  }
  return r;
}

void Dispatcher::dispatch(InvokeRequest request, std::function<void(InvokeReply)> reply) {
  // Computed first so that even the earliest refusal carries CORS headers the page can read.
  const std::string replyOrigin = answer_origin(request.originHeader, pageOrigin_);
  auto refuse = [&](std::string text) {
    reply(make_invoke_reply(CommandAnswer::refuse(std::move(text)), replyOrigin));
  };

  if (request.method != "POST") return refuse("method " + request.method + " is not allowed on the bridge");
  auto key = request.headers.find(std::string(kInvokeKeyHeader));
  // A missing key and a wrong key get the same refusal text.
  if (key == request.headers.end() || !same_key(key->second, invokeKey_)) return refuse("invalid invoke key");

  // The web view's URI decides first; the Origin header can only turn a local caller remote, never
  // make a remote one local.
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
  // Only local callers are short-cut here; remote callers of application commands go on to the ACL
  // and get "not allowed" instead.
  if (!pluginCommand && origin.kind == Origin::Kind::Local && !access_.has_application_manifest())
    return refuse("Command " + name + " not found");  // this application defines no commands

  // The ACL runs before the plugin lookup, so a denied command gets the same answer whether or not
  // its plugin exists.
  auto allowed = access_.resolve_access(name, request.windowLabel, request.webviewLabel, origin);
  if (!allowed) return refuse("Command " + name + " not allowed by ACL");

  auto bar = name.find('|');
  // Allowed application commands, and "plugin:" names with no '|', end here as not found.
  // "plugin:fs|read" gives plugin "fs" and command "read".
  if (!pluginCommand || bar == std::string::npos) return refuse("Command " + name + " not found");
  std::string pluginName = name.substr(prefix.size(), bar - prefix.size());
  std::string command = name.substr(bar + 1);

  Plugin* plugin = nullptr;
  // No break: the last plugin with the name wins, and null entries are skipped.
  for (auto& p : plugins_)
    if (p && p->name() == pluginName) plugin = p.get();
  if (plugin == nullptr) {
    // A known core manifest without a loaded plugin gets the not-implemented text rather than "not
    // found".
    if (access_.manifests().contains("core:" + pluginName)) return refuse(command_not_implemented_text(name));
    return refuse("plugin " + pluginName + " not found");
  }

  std::string type = media_type(request.headers);
  if (type != "application/json" && type != "application/octet-stream")
    return refuse("unsupported content type \"" + type + "\" for " + name);

  // Admitted: the payload's intake (payload.hpp) judges and decodes the
  // payload, then hands the call over.
  auto call = std::make_shared<detail::AdmittedCall>();
  detail::PartHeaders parts;
  if (auto it = request.headers.find(std::string(kPayloadSizeHeader)); it != request.headers.end())
    parts.size = it->second;
  if (auto it = request.headers.find(std::string(kPayloadUploadHeader)); it != request.headers.end())
    parts.upload = it->second;
  // The shell's own headers are removed so the plugin sees only the page's headers; Okno-Payload
  // was never in this map.
  for (std::string_view own : {kInvokeKeyHeader, kPayloadSizeHeader, kPayloadUploadHeader})
    request.headers.erase(std::string(own));
  call->name = name;
  call->plugin = plugin;
  call->pluginName = std::move(pluginName);
  call->command = std::move(command);
  call->type = std::move(type);
  call->headers = std::move(request.headers);
  call->scopeIds = command_scope_ids(*allowed);
  call->windowLabel = std::move(request.windowLabel);
  call->replyOrigin = replyOrigin;
  call->reply = std::move(reply);
  // From here the intake owns the call and answers it, through a refusal or through hand_over.
  payloads_->take(std::move(call), std::move(request.payload), parts);
}

}  // namespace okno
