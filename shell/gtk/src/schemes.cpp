#include "schemes.hpp"

#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "glib_ref.hpp"
#include "okno/text.hpp"
#include "startup_trace.hpp"

namespace okno::gtk {
namespace {

// Answers a scheme request with a complete response; the body is handed to
// WebKit without a copy.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& contentType,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::vector<std::uint8_t> body) {
  const std::size_t size = body.size();
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(body));
  const std::uint8_t* data = owned->data();
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      data, size, [](gpointer vector) { delete static_cast<std::vector<std::uint8_t>*>(vector); },
      owned.release());  // freed with the bytes
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  // set_http_headers replaces every header, so Content-Type goes in as well.
  g_autoptr(SoupMessageHeaders) soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool hasContentType = false;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
    hasContentType = hasContentType || g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0;
  }
  if (!hasContentType) soup_message_headers_replace(soupHeaders, "Content-Type", contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, g_steal_pointer(&soupHeaders));  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void finish_request(WebKitURISchemeRequest* request, InvokeReply reply) {
  finish_request(request, reply.status, reply.contentType, {reply.headers.begin(), reply.headers.end()},
                 std::move(reply.body));
}

// A bridge answer on its way from any thread to the main thread.
struct PendingReply {
  GRef<WebKitURISchemeRequest> request;
  InvokeReply reply;
};

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  finish_request(pending->request.get(), std::move(pending->reply));
  return G_SOURCE_REMOVE;
}

// A reference on a request, given up on the main thread whichever thread
// lets it go: WebKit's objects are touched on the main thread only.
struct HeldRequest {
  explicit HeldRequest(WebKitURISchemeRequest* request)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest() {
    if (g_main_context_is_owner(g_main_context_default())) {
      g_object_unref(request);
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer object) -> gboolean {
          g_object_unref(object);
          return G_SOURCE_REMOVE;
        },
        request, nullptr);
  }
  WebKitURISchemeRequest* request;
};

void free_reply(gpointer data) { std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data)); }

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<SchemeBackend*>(data);
  AssetResponse response = backend->application().serve_page(webkit_uri_scheme_request_get_uri(request));
  finish_request(request, response.status, response.contentType, response.headers, std::move(response.body));
  trace::once("entry page served");
}

// The request's body is never asked for: WebKit crashes the process when a
// page made it from a Blob (also without the invoke key), and nothing in the
// request tells such a body apart. The bridge sends its payload in a header,
// which is handed on as a view of the request's own headers, not copied.
void on_bridge_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<SchemeBackend*>(data);
  trace::once("first command");
  InvokeRequest call;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          const std::string key = ascii_lower(name);
          if (key == kPayloadHeader) return;
          auto& map = *static_cast<std::map<std::string, std::string>*>(out);
          auto [it, inserted] = map.emplace(key, value);
          if (!inserted) it->second += std::string(", ") + value;
        },
        &call.headers);
    // Owned by headers, which the request keeps; values sent twice joined.
    if (const char* payload = soup_message_headers_get_list(headers, "Okno-Payload"))
      call.payload = PayloadText{payload, std::make_shared<HeldRequest>(request)};
  }
  if (auto it = call.headers.find("origin"); it != call.headers.end()) call.originHeader = it->second;
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kBridgePrefix)) {
    finish_request(request,
                   make_invoke_reply(CommandAnswer::refuse("unknown bridge address " + std::string(uri)),
                                     answer_origin(call.originHeader, kPageOrigin)));
    return;
  }
  call.path = std::string(uri.substr(kBridgePrefix.size()));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const char* page = webkit_web_view_get_uri(view)) call.pageUrl = page;
    if (const std::string* label = backend->window_label(view)) call.windowLabel = call.webviewLabel = *label;
  }
  GRef<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  backend->application().invoke(std::move(call), [held = std::make_shared<decltype(held)>(std::move(held))](
                                                     InvokeReply reply) mutable {
    auto pending = std::make_unique<PendingReply>(PendingReply{std::move(*held), std::move(reply)});
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply, pending.release(), &free_reply);
  });
}

}  // namespace

void register_schemes(WebKitWebContext* context, SchemeBackend& backend) {
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &on_page_request,
                                         &backend, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kBridgeScheme).c_str(), &on_bridge_request,
                                         &backend, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kPageScheme, kBridgeScheme}) {
    // Secure and CORS-enabled; never "local" (that breaks pushState, Blob
    // reads and calls between the two schemes).
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
}

}  // namespace okno::gtk
