/*
 * Creates a fresh invoke key for each Builder and bakes it into the bridge script. It collects
 * plugins for the Application and formats AppError values as Kind("message").
 */
#include <stdexcept>

#include "okno/app.hpp"
#include "okno/invoke_key.hpp"
#include "okno/json.hpp"
#include "okno_app_scripts.hpp"

namespace okno {

std::string make_bridge_script(std::string_view invokeKey) {
  // The placeholder includes its quotes, so the whole token is replaced by the key's JSON string
  // literal, with quotes and backslashes escaped; only the first occurrence is replaced.
  constexpr std::string_view placeholder = "\"__OKNO_INVOKE_KEY__\"";
  std::string script(detail::bridge_script);
  const std::size_t at = script.find(placeholder);
  if (at == std::string::npos) throw std::logic_error("bridge script has no key placeholder");
  script.replace(at, placeholder.size(), Json(std::string(invokeKey)).dump());
  return script;
}

// bridgeScript_ reads invokeKey_, so this depends on invokeKey_ being declared before
// bridgeScript_.
Builder::Builder() : invokeKey_(make_invoke_key()), bridgeScript_(make_bridge_script(invokeKey_)) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

std::string AppError::describe() const {
  // Kept as the fallback for a kind value outside the listed cases.
  const char* name = "Setup";
  switch (kind) {
    case Kind::Setup: name = "Setup"; break;
    case Kind::Display: name = "Display"; break;
    case Kind::DataDirectory: name = "DataDirectory"; break;
    case Kind::Window: name = "Window"; break;
    case Kind::WebView: name = "WebView"; break;
  }
  // For example, Window with the message no "x" gives Window("no \"x\"").
  return std::string(name) + "(" + Json(message).dump() + ")";
}

}  // namespace okno
