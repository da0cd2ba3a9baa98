#pragma once
// The base of the shell's plugins: a fixed table of commands. A command's
// handler runs inline on the calling (main) thread or on a worker of the
// host, and either returns its answer or answers later by itself.
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "okno/ipc.hpp"

namespace okno::plugins {

class PluginBase : public Plugin {
 public:
  // Returns the answer or throws Refusal.
  using Handler = std::function<CommandAnswer(PluginHost& host, const CommandCall& call)>;
  // Answers through respond, now or later and from any thread; a Refusal it
  // throws before answering is the answer.
  using LaterHandler = std::function<void(PluginHost& host, const CommandCall& call, Responder respond)>;
  enum class Runs { Inline, OnWorker };
  // A handler is copied into each call that runs on a worker, so it may
  // outlive the plugin: it must hold (share) its state, and be safe on any
  // thread.
  struct Command {
    std::string_view name;
    Runs runs;
    std::variant<Handler, LaterHandler> handler;
  };

  std::string_view name() const final { return name_; }

  // A command not in the table is refused with command_not_implemented_text,
  // a call before setup() with "plugin {name} is not set up". Otherwise the
  // handler runs where its entry says and the page gets its answer, or its
  // refusal (any exception; texts made valid UTF-8), exactly once.
  void invoke(CommandCall call, Responder respond) final;

 protected:
  PluginBase(std::string_view name, std::vector<Command> commands)
      : name_(name), commands_(std::move(commands)) {}

 private:
  std::string_view name_;
  std::vector<Command> commands_;
};

}  // namespace okno::plugins
