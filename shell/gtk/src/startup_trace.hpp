#pragma once
// Start-up timeline for bench/run: with OKNO_TRACE_STARTUP=1 the backend
// writes one line "okno-trace <event> <wall-clock ms>" on stderr at each
// start-up step, the first time it happens (the page's own steps come from
// a script injected only then). Off, it costs one flag test per step.
#include <webkit2/webkit2.h>

namespace okno::trace {

bool enabled();
// Writes the event's line once per process (later calls are ignored).
void once(const char* event);
// Adds the page-side probes (page script running, first contentful paint and
// the milestones the page marks with performance.mark) to a view's content
// manager.
void add_page_probes(WebKitUserContentManager* content);

}  // namespace okno::trace
