#pragma once
// The native end of the script bridge: decides every command call and hands
// the granted ones to their plugin.
//
// Order of the decision: POST only; the run's invoke key; the calling page's
// origin (Origin header and the web view's URI); application commands from a
// local page are "not found"; the access checker; the plugin by name; the
// payload by its content type, then by its size (PayloadLimits); only then is
// the payload decoded. Nothing reaches a plugin before all of them pass.
//
// The payload travels in the header Okno-Payload as base64, never as the
// request's body: WebKit cannot hand the shell a body that a page built from
// a Blob (it crashes), so the backend never asks for the body at all. A
// payload larger than one part (the bridge script's PART) comes in parts, one
// request each, so that no single request holds it whole: the first part
// declares the size in Okno-Payload-Size and is answered with the number of
// the upload; each further part names it in Okno-Payload-Upload; the request
// carrying the last part is the call, answered as the plugin answers. Every
// part passes every check above. An upload belongs to the page of its window
// that sent it: one left unfinished is dropped when the window's page is
// replaced, or when no part has come for PayloadLimits::uploadIdle.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/acl.hpp"
#include "okno/ipc.hpp"
#include "okno/task_runtime.hpp"

namespace okno {

namespace detail {
class PayloadIntake;
}  // namespace detail

inline constexpr std::string_view kInvokeKeyHeader = "okno-invoke-key";
// The call's payload (JSON text or raw bytes, as Content-Type says) in base64.
inline constexpr std::string_view kPayloadHeader = "okno-payload";
// The decoded size of a payload sent in parts (its first part only).
inline constexpr std::string_view kPayloadSizeHeader = "okno-payload-size";
// The upload that a further part belongs to (the number the first part got).
inline constexpr std::string_view kPayloadUploadHeader = "okno-payload-upload";

// The text of a request's Okno-Payload header. owner keeps text alive: the
// backend may hand a view of its own copy rather than copy a large header.
// owner may be released on any thread.
struct PayloadText {
  std::string_view text;
  std::shared_ptr<const void> owner;
  // A payload text that owns a copy of text.
  static PayloadText copy_of(std::string text);
};

// One request that reached the bridge scheme.
struct InvokeRequest {
  std::string path;                            // after "ipc://localhost/", still percent-encoded
  std::string method;                          // "POST"
  std::map<std::string, std::string> headers;  // names in lower case; not Okno-Payload
  std::optional<PayloadText> payload;          // the Okno-Payload header, when sent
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

// How much payload the bridge takes, and where it decodes it.
struct PayloadLimits {
  // Payloads up to this size are decoded and parsed inside dispatch(), as
  // the call arrives; larger ones on a worker, off the calling thread.
  std::size_t inlineMax = std::size_t{64} << 10;
  // One call's payload, decoded; a call declaring or sending more is refused
  // before anything is decoded.
  std::size_t callMax = std::size_t{64} << 20;
  // The payloads above inlineMax of all calls not answered yet (uploads in
  // progress included), together; a call that would pass it is refused.
  std::size_t inFlightMax = std::size_t{128} << 20;
  // An upload whose next part does not come within this time is dropped.
  std::chrono::milliseconds uploadIdle{30000};
};

// Where the dispatcher sends its work: tasks for a worker, and continuations
// back to the thread that calls dispatch() (the main thread). toMain runs its
// task on that thread from a later turn of its loop, never inside the call;
// safe from any thread.
struct DispatchThreads {
  TaskRuntime* runtime = nullptr;
  std::function<void(std::function<void()>)> toMain;
  // Runs a task on that thread once the time has passed, from a later turn
  // of its loop; the dispatching thread only. Without it, idle uploads are
  // dropped only as calls come.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> toMainAfter;
};

// The text of a size for refusals: "64 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::size_t bytes);

class Dispatcher {
 public:
  // All references must outlive the dispatcher. pageOrigin: "okno://localhost".
  // Without threads (runtime or toMain missing) every payload is decoded
  // inside dispatch().
  Dispatcher(AccessChecker& access, PluginList& plugins, std::string invokeKey, std::string pageOrigin,
             PayloadLimits limits = {}, DispatchThreads threads = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Decides the call and answers through reply exactly once: at once on a
  // refusal, otherwise when the plugin answers (possibly on a worker thread).
  // A plugin that drops its responder unanswered (or, against the rule,
  // throws) gets a refusal.
  // Call it on one thread only (the main thread); plugins are invoked on it.
  // A payload above limits.inlineMax is decoded (and its JSON parsed) on a
  // worker; the call then goes on through threads.toMain.
  void dispatch(InvokeRequest request, std::function<void(InvokeReply)> reply);

  // The window's web view has a new page (a load, a reload or a
  // replacement): the uploads its page before left unfinished are dropped,
  // and their memory and budget go once no part of them is being decoded.
  // A later part of one is refused as an unknown upload. Dispatching thread.
  void drop_uploads_of(std::string_view windowLabel);
  // The bytes of the in-flight budget that calls and uploads hold now. Any thread.
  std::size_t payload_bytes_held() const;

 private:
  AccessChecker& access_;
  PluginList& plugins_;
  std::string invokeKey_;
  std::string pageOrigin_;
  std::shared_ptr<detail::PayloadIntake> payloads_;  // shared with the work in progress
};

}  // namespace okno
