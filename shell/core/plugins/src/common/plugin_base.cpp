/*
 * Dispatches a call to its command's handler. invoke() finds the entry by name and refuses unknown
 * commands and calls made before setup(). It then runs the handler inline or moves the call onto a
 * worker with run_on_worker. run() turns a returned answer or a thrown refusal into exactly one
 * response; for a LaterHandler it wraps respond in a shared once-only guard.
 */
#include "common/plugin_base.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "common/plugin_support.hpp"
#include "okno/text.hpp"

namespace okno::plugins {
namespace {

// Runs one command's handler and answers the call exactly once.
void run(const std::variant<PluginBase::Handler, PluginBase::LaterHandler>& handler, PluginHost& host,
         const CommandCall& call, Responder respond) {
  if (const auto* now = std::get_if<PluginBase::Handler>(&handler))
    return respond(answer_of([&] { return (*now)(host, call); }));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder once = [answered, respond = std::move(respond)](CommandAnswer a) {
    // exchange() lets only the first answer through; later answers, whether from the handler or
    // from the refusal below, are dropped.
    if (answered->exchange(true)) return;
    if (a.refused()) a.refusal = to_valid_utf8(a.refusal);
    respond(std::move(a));
  };
  CommandAnswer failure = answer_of([&] {
    std::get<PluginBase::LaterHandler>(handler)(host, call, once);
    return CommandAnswer::ok(nullptr);
  });
  // A LaterHandler that throws after it has already answered leaves that answer standing, because
  // the guard drops the refusal.
  if (failure.refused()) once(std::move(failure));
}

}  // namespace

void PluginBase::invoke(CommandCall call, Responder respond) {
  const Command* command = nullptr;
  // The loop does not stop at a match, so with duplicate names the last matching entry wins.
  for (const Command& c : commands_)
    if (c.name == call.command) command = &c;
  if (command == nullptr) return respond(CommandAnswer::refuse(command_not_implemented_text(call.fullName)));
  if (host_ == nullptr)
    return respond(CommandAnswer::refuse("plugin " + std::string(name_) + " is not set up"));
  if (command->runs == Runs::Inline) return run(command->handler, *host_, call, std::move(respond));
  // The task copies the handler and the host pointer and takes the call by move, so it does not
  // depend on this plugin's command table.
  run_on_worker(host_,
                [handler = command->handler, host = host_, call = std::move(call),
                 respond = std::move(respond)]() mutable { run(handler, *host, call, std::move(respond)); });
}

}  // namespace okno::plugins
