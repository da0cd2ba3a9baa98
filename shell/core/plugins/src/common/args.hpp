#pragma once
// Reading a call's argument object with the shell's refusal texts:
//   "command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {reason}"
// Every function throws Refusal. A member whose value is null counts as
// absent for the optional readers and as the wrong type for the required ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "okno/basedir.hpp"
#include "okno/ipc.hpp"
#include "okno/json.hpp"
#include "okno/result.hpp"

namespace okno::plugins {

class Args {
 public:
  // Refuses a call whose payload is raw bytes or not a JSON object.
  explicit Args(const CommandCall& call);

  std::string required_string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  const Json& required_array(std::string_view key) const;
  BaseDir required_base_dir(std::string_view key) const;
  // The member itself, or nullptr when absent or null.
  const Json* optional(std::string_view key) const;

  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;

 private:
  const Json& required(std::string_view key) const;
  const CommandCall& call_;
};

// "string \"x\"", "integer `5`", ... for the reason of a wrong-type refusal.
std::string describe_json(const Json& v);

// Reads a base-directory code; fails with the reason when the value is none.
Result<BaseDir> base_dir_from_json(const Json& v);

}  // namespace okno::plugins
