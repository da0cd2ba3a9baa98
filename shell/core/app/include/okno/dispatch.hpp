#pragma once
// The native end of the script bridge: decides every command call and hands
// the granted ones to their plugin.
//
// Order of the decision: POST only; the run's invoke key; the calling page's
// origin (Origin header and the web view's URI); application commands from a
// local page are "not found"; the access checker; the plugin by name; the body
// by its content type. Nothing reaches a plugin before all of them pass.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/acl.hpp"
#include "okno/ipc.hpp"

namespace okno {

inline constexpr std::string_view kInvokeKeyHeader = "okno-invoke-key";

// One request that reached the bridge scheme.
struct InvokeRequest {
  std::string path;    // after "ipc://localhost/", still percent-encoded
  std::string method;  // "POST"
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::uint8_t> body;
  std::string pageUrl;       // the calling web view's current URI
  std::string originHeader;  // the request's Origin header; empty when absent
  std::string windowLabel;
  std::string webviewLabel;
};

// The answer for the bridge. Refusals are status 400 with the JSON string of
// the refusal text. headers holds the CORS headers (not Content-Type).
struct InvokeReply {
  int status = 200;
  std::string contentType;  // "application/json" or "application/octet-stream"
  std::vector<std::uint8_t> body;
  std::map<std::string, std::string> headers;
};

// The origin of a page URL: local for the page origin itself (scheme and host,
// e.g. "okno://localhost") and for the shell's schemes ("okno", "ipc") on host
// "localhost" or "<scheme>.localhost"; remote otherwise, with the URL.
Origin origin_of_url(std::string_view url, std::string_view pageOrigin);

// A plugin's answer as the bridge sends it, with the CORS headers for pageOrigin.
InvokeReply make_invoke_reply(CommandAnswer answer, const std::string& pageOrigin);

class Dispatcher {
 public:
  // All references must outlive the dispatcher. pageOrigin: "okno://localhost".
  Dispatcher(AccessChecker& access, PluginList& plugins, PluginHost& host, std::string invokeKey,
             std::string pageOrigin);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Decides the call and answers through reply exactly once: at once on a
  // refusal, otherwise when the plugin answers (possibly on a worker thread).
  // A plugin that throws or drops its responder unanswered gets a refusal.
  void dispatch(InvokeRequest request, std::function<void(InvokeReply)> reply);

 private:
  AccessChecker& access_;
  PluginList& plugins_;
  PluginHost& host_;
  std::string invokeKey_;
  std::string pageOrigin_;
};

}  // namespace okno
