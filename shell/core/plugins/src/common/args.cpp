/*
 * Reads a call's JSON argument object member by member and refuses bad input by throwing Refusal
 * with the shell's texts. The constructor checks the payload kind once, so each reader can assume
 * an object. The required readers look up a key, check its type, and go through invalid() with a
 * reason that describe_json builds from the offending value. Base-directory codes are read as
 * integers and mapped through base_dir_from_code.
 */
#include "common/args.hpp"

#include "common/plugin_support.hpp"

namespace okno::plugins {

namespace {
constexpr std::string_view kBaseDirExpected = "a BaseDir code from 1 to 23";

// Strings longer than 64 characters are cut to their first 61 plus "...", which is 64 in all, so
// one long argument cannot swell a refusal text.
std::string clip(const std::string& s) { return s.size() <= 64 ? s : s.substr(0, 61) + "..."; }
}  // namespace

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() quotes and escapes the string before the clip, so the clip counts the quotes too.
    case Json::value_t::string: return "string " + clip(v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<BaseDir> base_dir_from_json(const Json& v) {
  if (!v.is_number_integer())
    return Failure{"invalid type: " + describe_json(v) + ", expected " + std::string(kBaseDirExpected)};
  std::optional<BaseDir> dir;
  // Unsigned values above 23 are rejected before the cast to int64, which would turn values above
  // the int64 maximum negative. Signed values go straight to base_dir_from_code, which decides
  // their range.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 23) dir = base_dir_from_code(static_cast<std::int64_t>(n));
  } else {
    dir = base_dir_from_code(v.get<std::int64_t>());
  }
  if (!dir)
    return Failure{"invalid value: " + describe_json(v) + ", expected " + std::string(kBaseDirExpected)};
  return *dir;
}

// Args keeps a reference to call, so the call must outlive the Args object.
Args::Args(const CommandCall& call) : call_(call) {
  if (call.body.kind != InvokeBody::Kind::Json)
    throw Refusal{"command " + call.command + " expected an argument object but received raw bytes"};
  if (!call.body.json.is_object())
    throw Refusal{"command " + call.command + " expected an argument object but received " +
                  describe_json(call.body.json)};
}

const Json* Args::optional(std::string_view key) const {
  const Json& o = call_.body.json;
  auto it = o.find(key);
  // A member set to null counts as absent, so {"options": null} reads like no options.
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& Args::required(std::string_view key) const {
  const Json& o = call_.body.json;
  auto it = o.find(key);
  // Only a missing key is refused here. A null member is returned and then fails the caller's type
  // check: {"path": null} gives "invalid type: null, expected a string".
  if (it == o.end()) throw Refusal{"command " + call_.command + " missing required key " + std::string(key)};
  return *it;
}

void Args::invalid(std::string_view key, std::string_view reason) const {
  throw Refusal{"invalid args `" + std::string(key) + "` for command `" + call_.command +
                "`: " + std::string(reason)};
}

std::string Args::required_string(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_string()) invalid(key, "invalid type: " + describe_json(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) invalid(key, "invalid type: " + describe_json(*v) + ", expected a string");
  return v->get<std::string>();
}

const Json& Args::required_array(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_array()) invalid(key, "invalid type: " + describe_json(v) + ", expected a sequence");
  return v;
}

BaseDir Args::required_base_dir(std::string_view key) const {
  auto dir = base_dir_from_json(required(key));
  // dir.error() already names the type or value problem, so it becomes the reason as it stands.
  if (!dir.ok()) invalid(key, dir.error());
  return *dir;
}

}  // namespace okno::plugins
