// The floor that bench/run compares Tikora with: the same GTK 3 +
// WebKitGTK 4.1 window (800x600, its own web context and data folder), one
// small static page from the custom scheme okno://localhost and one trivial
// command on the second custom scheme ipc://localhost, answered at once on
// the main thread with the same CORS headers as the product's bridge.
//
// The page calls the command as the product's bridge does: fetch POST with
// the JSON payload in base64 in the header Okno-Payload, no body. OKNO_AUTOMATION=1 lets WebKitWebDriver
// drive the window, as in the product; OKNO_RENDERER=cpu paints on the CPU (the product's choice on a machine
// without a GPU; anything else keeps WebKit's default policy); OKNO_TRACE_STARTUP=1 writes the same start-up
// timeline as the product. okno://localhost/bar is a second page: the
// product's progress bar and time text as a running countdown changes them.
// Not installed; not part of the product.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "startup_trace.hpp"

namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Базовая линия</title>
<style>
body { margin: 0; font: 16px sans-serif; background: #fff; }
header { background: #3880ff; color: #fff; padding: 14px 16px; font-size: 20px; }
.card { margin: 12px 16px; padding: 16px; border-radius: 8px; box-shadow: 0 1px 4px rgba(0,0,0,.3); }
</style></head>
<body><header>Таймеры</header>
<div class="card">Timer max example</div><div class="card">Timer mini example</div>
<script>
performance.mark('list rendered');
const base64 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
window.benchInvoke = (cmd, args) =>
  fetch('ipc://localhost/' + encodeURIComponent(cmd), {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'Okno-Invoke-Key': 'bench',
      'Okno-Payload': base64(new TextEncoder().encode(JSON.stringify(args ?? {}))),
    },
  }).then((r) => (r.ok ? r.json() : r.json().then((e) => Promise.reject(e))));
</script></body></html>
)";

// The run page's countdown reduced to what it draws: the same progress bar
// (2 px, 420 px wide, the fill's width animated linearly over 1 s at each
// change) and the time text, both changed once a second as in a 25-minute
// phase. bench/run compares the CPU it takes with the product's running
// countdown.
constexpr std::string_view kBarPage = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Базовая линия</title>
<style>
body { margin: 0; font: 16px sans-serif; background: #f5f5f5; }
.card { width: 420px; margin: 120px auto; padding: 28px 24px 24px; background: #fff; border-radius: 16px;
        display: flex; flex-direction: column; align-items: center; gap: 20px; }
.time { font-size: 56px; line-height: 1; letter-spacing: 2px; font-variant-numeric: tabular-nums; }
.bar { background: #e0e0e0; border-radius: 2px; width: 100%; height: 2px; overflow: hidden; }
.fill { background: #1976d2; border-radius: 2px; height: 100%; width: 0; transition: width 1s linear; }
</style></head>
<body><div class="card"><span class="time">00:25:00</span><div class="bar"><div class="fill"></div></div></div>
<script>
const total = 1500;
let left = total;
const two = (n) => String(n).padStart(2, '0');
setInterval(() => {
  left = left > 0 ? left - 1 : total;
  document.querySelector('.time').textContent =
    `${two(Math.floor(left / 3600))}:${two(Math.floor((left % 3600) / 60))}:${two(left % 60)}`;
  document.querySelector('.fill').style.width = `${((total - left) / total) * 100}%`;
}, 1000);
</script></body></html>
)";

void answer(WebKitURISchemeRequest* request, const char* contentType, std::string_view body, bool cors) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, contentType);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType);
  if (cors) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "okno://localhost");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Type");
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_page(WebKitURISchemeRequest* request, gpointer) {
  const bool bar = std::string_view(webkit_uri_scheme_request_get_path(request)) == "/bar";
  answer(request, "text/html", bar ? kBarPage : kPage, false);
  okno::trace::once("entry page served");
}

// The trivial command: decodes the payload header, answers {"ok":true}.
void on_command(WebKitURISchemeRequest* request, gpointer) {
  okno::trace::once("first command");
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (const char* payload = headers ? soup_message_headers_get_one(headers, "Okno-Payload") : nullptr) {
    gsize n = 0;
    g_free(g_base64_decode(payload, &n));
  }
  answer(request, "application/json", R"({"ok":true})", true);
}

WebKitWebView* g_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tikora-baseline");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main() {
  okno::trace::once("backend running");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("tikora_baseline: cannot open display\n", stderr);
    return 1;
  }
  const char* automationVar = std::getenv("OKNO_AUTOMATION");
  const bool automation = automationVar && std::strcmp(automationVar, "1") == 0;

  gchar* dataDir = g_build_filename(g_get_user_data_dir(), "org.tikora.baseline", nullptr);
  g_mkdir_with_parents(dataDir, 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dataDir, "base-cache-directory", dataDir, nullptr);
  g_free(dataDir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "okno", on_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_command, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"okno", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  okno::trace::add_page_probes(content);
  WebKitSettings* settings = webkit_settings_new();
  const char* renderer = std::getenv("OKNO_RENDERER");
  if (renderer && std::strcmp(renderer, "cpu") == 0)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                        "user-content-manager", content, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(g_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) okno::trace::once("entry page committed");
                   }),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Тикора (базовая линия)");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     okno::trace::once("window shown");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect_swapped(g_view, "close", G_CALLBACK(gtk_widget_destroy), window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "okno://localhost/");
  gtk_main();
  return 0;
}
