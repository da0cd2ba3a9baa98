/*
 * Dispatches a call to its command in the plugin's table, refusing unknown commands and calls
 * before setup, then runs the handler inline or on a host worker.
 */
#include "plugin_base.hpp"

#include <string>

#include "plugin_support.hpp"

namespace okno::plugins {

void PluginBase::invoke(CommandCall call, Responder respond) {
  const Command* command = nullptr;
  // With duplicate names, the last matching entry wins because the loop never breaks.
  for (const Command& c : commands_)
    if (c.name == call.command) command = &c;
  if (command == nullptr) return respond(CommandAnswer::refuse(command_not_implemented_text(call.fullName)));
  if (host_ == nullptr) return respond(CommandAnswer::refuse("plugin " + std::string(name_) + " is not set up"));
  if (command->runs == Runs::Inline)
    return answer_once(respond, [&] { return command->handler(*host_, call); });
  // The handler, host, call and responder are copied into the task, so it no longer refers to the
  // plugin.
  run_on_worker(host_, [handler = command->handler, host = host_, call = std::move(call),
                        respond = std::move(respond)] { answer_once(respond, [&] { return handler(*host, call); }); });
}

}  // namespace okno::plugins
