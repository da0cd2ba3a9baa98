#pragma once
// Small helpers shared by the plugins: refusals, UTF-8, percent-decoding and
// the glue that answers a call exactly once.
#include <functional>
#include <string>
#include <string_view>

#include "okno/ipc.hpp"
#include "okno/text.hpp"

namespace okno::plugins {

// Thrown inside a plugin's own code to end a call with a refusal text; caught
// by answer_once(), never let out of a plugin.
struct Refusal {
  std::string text;
};

using okno::percent_decode;
using okno::to_valid_utf8;
inline bool valid_utf8(std::string_view s) { return okno::is_valid_utf8(s); }

// The system's text for an errno value (thread-safe).
std::string system_error_text(int err);

// "command plugin:fs|mkdir is not implemented"
std::string not_implemented(const CommandCall& call);

// Runs body and gives its answer. A Refusal or any other exception becomes
// a refusal; refusal texts are made valid UTF-8.
CommandAnswer answer_of(const std::function<CommandAnswer()>& body);

// Runs body and hands its answer to respond exactly once. A Refusal or any
// other exception becomes a refusal; refusal texts are made valid UTF-8.
void answer_once(const Responder& respond, const std::function<CommandAnswer()>& body);

// Runs task on the host's worker threads (inline when the host has none).
void run_on_worker(PluginHost* host, std::function<void()> task);

}  // namespace okno::plugins
