#pragma once
// The plugin API: command calls between the page and the shell's plugins.
//
// A call reaches a plugin only after the host has checked the invoke key,
// the calling page's origin and the access rules. Plugins answer exactly once
// through the Responder, from any thread; the host carries the answer back to
// the page on its main thread. Refusals are plain texts, never exceptions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okno/json.hpp"
#include "okno/result.hpp"
#include "okno/task_runtime.hpp"

namespace okno {

// What the page sent: a JSON argument object or raw bytes.
struct InvokeBody {
  enum class Kind { Json, Raw } kind = Kind::Json;
  Json json = Json::object();
  std::vector<std::uint8_t> raw;
};

// One answer: a JSON value or raw bytes, or a refusal text.
struct CommandAnswer {
  enum class Kind { Json, Raw, Refusal } kind = Kind::Json;
  Json json;                      // Json answers
  std::vector<std::uint8_t> raw;  // Raw answers
  std::string refusal;            // Refusal text

  static CommandAnswer ok(Json value) {
    CommandAnswer a;
    a.json = std::move(value);
    return a;
  }
  static CommandAnswer bytes(std::vector<std::uint8_t> b) {
    CommandAnswer a;
    a.kind = Kind::Raw;
    a.raw = std::move(b);
    return a;
  }
  static CommandAnswer refuse(std::string text) {
    CommandAnswer a;
    a.kind = Kind::Refusal;
    a.refusal = std::move(text);
    return a;
  }
  bool refused() const { return kind == Kind::Refusal; }
};

using Responder = std::function<void(CommandAnswer)>;

// The refusal of a granted command that no plugin of this shell implements:
// "command {full name} is not implemented".
inline std::string command_not_implemented_text(std::string_view fullName) {
  return "command " + std::string(fullName) + " is not implemented";
}

// One scope entry of the access rules, decoded by the plugin that receives it.
// Every entry of this system is a map {"path": pattern}.
using ScopeEntry = Json;

struct ScopeLists {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
  bool operator==(const ScopeLists&) const = default;
};

// The scopes the access rules grant, as the host keeps them: a plugin's
// global scope, and command scopes by the ids a call carries. Read-only and
// safe from any thread.
class GrantedScopes {
 public:
  virtual ~GrantedScopes() = default;
  // The plugin's global scope; empty lists when it has none.
  virtual ScopeLists global_scope(std::string_view plugin) const = 0;
  // One command scope; empty lists for an id that names none.
  virtual ScopeLists command_scope(std::uint64_t id) const = 0;
};

// Services a plugin may use. Owned by the host; outlive every plugin call.
struct PluginHost {
  TaskRuntime* runtime = nullptr;         // worker threads for slow commands
  const GrantedScopes* scopes = nullptr;  // the access rules' scopes
  std::string identifier;                 // application identifier (base dirs)
};

// A call handed to a plugin after the access decision.
struct CommandCall {
  std::string fullName;  // "plugin:sql|load"
  std::string plugin;    // "sql"
  std::string command;   // "load"
  InvokeBody body;
  std::map<std::string, std::string> headers;  // names in lower case
  // The command scopes of the grant entries that admitted the call, in
  // ascending order, each once (see GrantedScopes::command_scope).
  std::vector<std::uint64_t> scopeIds;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once when the application starts, before any window exists. A
  // failure (its text) ends the start-up.
  virtual Result<void> setup(PluginHost& host) {
    host_ = &host;
    return {};
  }
  // Runs once when the application exits; must return only when done.
  virtual void on_exit() {}
  // Answers through respond exactly once (possibly later, from a worker).
  virtual void invoke(CommandCall call, Responder respond) = 0;

 protected:
  PluginHost* host_ = nullptr;
};

using PluginList = std::vector<std::unique_ptr<Plugin>>;

}  // namespace okno
