#pragma once
// The shell's two URI schemes on a web context: the page origin
// "okno://localhost/" (answered from the embedded files) and the bridge
// "ipc://localhost/<command>" (each call decided by the application's
// dispatcher). Requests arrive on the main thread; a bridge answer may be
// decided on any thread and is finished on the main thread.
#include <webkit2/webkit2.h>

#include <string>

#include "okno/app.hpp"

namespace okno::gtk {

// The backend as the scheme handlers see it. Main thread only.
class SchemeBackend {
 public:
  virtual Application& application() = 0;
  // The label of the window showing view; nullptr when no window of the
  // shell shows it.
  virtual const std::string* window_label(WebKitWebView* view) const = 0;

 protected:
  ~SchemeBackend() = default;
};

// Registers both schemes on context, before its first load, as secure and
// CORS-enabled. backend must outlive every request of the context.
void register_schemes(WebKitWebContext* context, SchemeBackend& backend);

}  // namespace okno::gtk
