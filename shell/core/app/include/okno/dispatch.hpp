#pragma once
// The native end of the script bridge: decides every command call and hands
// the granted ones to their plugin.
//
// Order of the decision: POST only; the run's invoke key; the calling page's
// origin (Origin header and the web view's URI); application commands from a
// local page are "not found"; the access checker; the plugin by name; the
// payload by its content type. Nothing reaches a plugin before all of them pass.
//
// The payload travels in the header Okno-Payload as base64, never as the
// request's body: WebKit cannot hand the shell a body that a page built from
// a Blob (it crashes), so the backend never asks for the body at all.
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
// The call's payload (JSON text or raw bytes, as Content-Type says) in base64.
inline constexpr std::string_view kPayloadHeader = "okno-payload";

// One request that reached the bridge scheme.
struct InvokeRequest {
  std::string path;                            // after "ipc://localhost/", still percent-encoded
  std::string method;                          // "POST"
  std::map<std::string, std::string> headers;  // names in lower case; the payload among them
  std::string pageUrl;                         // the calling web view's current URI
  std::string originHeader;                    // the request's Origin header; empty when absent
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
// e.g. "okno://localhost", whatever the port) and for the shell's schemes
// ("okno", "ipc") on host "localhost" or "<scheme>.localhost"; remote
// otherwise (a URL with user info included), with the URL.
Origin origin_of_url(std::string_view url, std::string_view pageOrigin);

// The Access-Control-Allow-Origin of an answer: the request's own Origin
// header, so that every page (remote ones included, which only ever get
// refusals) can read its answer; pageOrigin when the header is absent or is
// not a single printable token.
std::string answer_origin(std::string_view originHeader, std::string_view pageOrigin);

// A plugin's answer as the bridge sends it, with the CORS headers letting
// origin read it (and "Vary: Origin").
InvokeReply make_invoke_reply(CommandAnswer answer, const std::string& origin);

class Dispatcher {
 public:
  // All references must outlive the dispatcher. pageOrigin: "okno://localhost".
  Dispatcher(AccessChecker& access, PluginList& plugins, std::string invokeKey, std::string pageOrigin);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Decides the call and answers through reply exactly once: at once on a
  // refusal, otherwise when the plugin answers (possibly on a worker thread).
  // A plugin that throws or drops its responder unanswered gets a refusal.
  void dispatch(InvokeRequest request, std::function<void(InvokeReply)> reply);

 private:
  AccessChecker& access_;
  PluginList& plugins_;
  std::string invokeKey_;
  std::string pageOrigin_;
};

}  // namespace okno
