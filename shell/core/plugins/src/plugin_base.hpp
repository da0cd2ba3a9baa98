#pragma once
// The base of the shell's plugins: a fixed table of commands, each a handler
// that runs inline on the calling (main) thread or on a worker of the host.
#include <functional>
#include <string_view>
#include <vector>

#include "okno/ipc.hpp"

namespace okno::plugins {

class PluginBase : public Plugin {
 public:
  // Returns the answer or throws Refusal. Copied into each call that runs on
  // a worker, so it may outlive the plugin: it must hold (share) its state,
  // and be safe on any thread.
  using Handler = std::function<CommandAnswer(PluginHost& host, const CommandCall& call)>;
  enum class Runs { Inline, OnWorker };
  struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;
  };

  std::string_view name() const final { return name_; }

  // A command not in the table is refused with command_not_implemented_text,
  // a call before setup() with "plugin {name} is not set up". Otherwise the
  // handler runs where its entry says and its answer, or its refusal, is
  // given exactly once (answer_once).
  void invoke(CommandCall call, Responder respond) final;

 protected:
  PluginBase(std::string_view name, std::vector<Command> commands)
      : name_(name), commands_(std::move(commands)) {}

 private:
  std::string_view name_;
  std::vector<Command> commands_;
};

}  // namespace okno::plugins
