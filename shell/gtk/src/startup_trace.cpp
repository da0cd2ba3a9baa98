/*
 * Writes each start-up milestone to stderr at most once per process. Steps come from two sources:
 * backend code calls once() with the current wall clock, and the script injected by
 * add_page_probes posts "name time" strings that on_message splits and passes to write. Both go
 * through seen(), so a name printed by either source is not printed again. Nothing is registered
 * or injected unless enabled() is true.
 */
#include "startup_trace.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace okno::trace {
namespace {

// Page-side steps, posted with the page's own wall clock
// (performance.timeOrigin + the entry's time), comparable with
// g_get_real_time: the probe's own start, the first contentful paint, and
// each milestone the page marks itself with performance.mark(name), under
// that name.
constexpr const char* kProbeScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.oknoTrace;
  if (!handler) return;
  const post = (event, at) => handler.postMessage(event + ' ' + (performance.timeOrigin + at).toFixed(3));
  post('page script running', performance.now());
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) post(e.name, e.startTime);
    }).observe({type: 'mark', buffered: true});
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        if (e.name === 'first-contentful-paint') post('first contentful paint', e.startTime);
    }).observe({type: 'paint', buffered: true});
  } catch (_) {}
})();)JS";

// A function-local static, so the set exists before the first event, whichever source sends it.
std::set<std::string>& seen() {
  static std::set<std::string> events;
  return events;
}

void write(const std::string& event, double ms) {
  if (!seen().insert(event).second) return;
  g_printerr("okno-trace %s %.3f\n", event.c_str(), ms);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string_view line(text);
  // The split is at the last space, so names may contain spaces: "first contentful paint 1712.500"
  // becomes the event "first contentful paint" at 1712.5 ms.
  const auto space = line.rfind(' ');
  // A message with no space, or one containing CR or LF, is dropped, so every printed event stays
  // on one line.
  if (space != std::string_view::npos && line.find_first_of("\r\n") == std::string_view::npos)
    write(std::string(line.substr(0, space)),
          std::strtod(std::string(line.substr(space + 1)).c_str(), nullptr));
  g_free(text);
}

}  // namespace

bool enabled() {
  // The environment is read on the first call only; later changes to it have no effect.
  static const bool on = [] {
    const char* value = std::getenv("OKNO_TRACE_STARTUP");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return on;
}

void once(const char* event) {
  // g_get_real_time gives microseconds; dividing by 1000 gives milliseconds on the same wall clock
  // that the page's timeOrigin-based times use.
  if (enabled()) write(event, static_cast<double>(g_get_real_time()) / 1000.0);
}

void add_page_probes(WebKitUserContentManager* content) {
  if (!enabled()) return;
  webkit_user_content_manager_register_script_message_handler(content, "oknoTrace");
  g_signal_connect(content, "script-message-received::oknoTrace", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps the script after this function drops its own reference.
  webkit_user_script_unref(script);
}

}  // namespace okno::trace
