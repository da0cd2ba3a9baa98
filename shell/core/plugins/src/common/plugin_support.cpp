/*
 * Turns command code into answers and places work on the host's threads. answer_of keeps a
 * Refusal's own text, prefixes other exceptions with "internal error", and makes every refusal
 * text valid UTF-8. run_on_worker spawns on the runtime, or runs inline and blocks the caller when
 * there is none.
 */
#include "common/plugin_support.hpp"

#include "okno/task_runtime.hpp"
#include "okno/text.hpp"

namespace okno::plugins {

CommandAnswer answer_of(const std::function<CommandAnswer()>& body) {
  CommandAnswer answer;
  try {
    answer = body();
  } catch (const Refusal& r) {
    answer = CommandAnswer::refuse(r.what());
  } catch (const std::exception& e) {
    answer = CommandAnswer::refuse(std::string("internal error: ") + e.what());
  } catch (...) {
    answer = CommandAnswer::refuse("internal error");
  }
  if (answer.refused()) answer.refusal = to_valid_utf8(answer.refusal);
  return answer;
}

void run_on_worker(PluginHost* host, std::function<void()> task) {
  if (host != nullptr && host->runtime != nullptr) {
    host->runtime->spawn(std::move(task));
  } else {
    task();
  }
}

}  // namespace okno::plugins
