#pragma once
// What the plugins share beyond the plugin API: the refusal a plugin's own
// code throws, the one place that turns it into an answer, and running work
// on the host's workers.
#include <functional>
#include <stdexcept>
#include <string>

#include "okno/ipc.hpp"

namespace okno::plugins {

// Thrown inside a plugin's command code to end a call with a refusal text
// (what()); caught by answer_of() alone, never let out of a plugin (see
// okno/result.hpp).
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& text) : std::runtime_error(text) {}
};

// Runs body and gives its answer. A Refusal or any other exception becomes a
// refusal; refusal texts are made valid UTF-8.
CommandAnswer answer_of(const std::function<CommandAnswer()>& body);

// Runs task on the host's worker threads (inline when the host has none).
void run_on_worker(PluginHost* host, std::function<void()> task);

}  // namespace okno::plugins
