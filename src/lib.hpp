#pragma once
// Tikora's start-up routine.
#include <functional>

#include "okno/context.hpp"
#include "okno/embedded.hpp"

namespace tikora {

// Builds the application context from the embedded file table; runs on the
// context thread. Throwing counts as the context's failure.
using ContextFactory = std::function<okno::ApplicationContext(okno::EmbeddedFileTable)>;

// The start-up routine with the application's own context constructor.
void run();

// The start-up routine: builder with the sql and fs plugins, the context made
// by makeContext on a thread named "generated okno context creation" with an
// 8 MiB stack, then the shell. Every start-up failure writes its report to
// standard error and ends the process with exit code 101. In normal operation
// the process ends inside the event loop (exit code 0) and this never returns.
void run_with(ContextFactory makeContext);

}  // namespace tikora
