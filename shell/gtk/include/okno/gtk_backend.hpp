#pragma once
// The GTK 3 + WebKitGTK 4.1 window backend. Also defines the two-argument
// okno::run_application (okno/app.hpp), which runs on this backend.
//
// The backend connects to the display with arguments left out (the command
// line has no effect), creates each start-up window with its web view, serves
// the page origin "okno://localhost" from the embedded files and the bridge
// "ipc://localhost/<command>" through the application's dispatcher, and runs
// the GTK main loop. Automation for WebDriver is allowed only when the
// environment has OKNO_AUTOMATION=1.
#include <memory>

#include "okno/app.hpp"

namespace okno {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace okno
