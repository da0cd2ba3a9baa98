// The "path" command set: resolve_directory. Answers on the calling thread.
#include <filesystem>

#include "common/args.hpp"
#include "common/plugin_base.hpp"
#include "common/plugin_support.hpp"
#include "okno/basedir.hpp"
#include "okno/plugins.hpp"
#include "okno/text.hpp"

namespace okno::plugins {
namespace {

namespace fs = std::filesystem;

// Resolves the base directory for the host identifier and joins the optional "path" argument with
// std::filesystem's operator/, so an absolute sub replaces the directory. Trailing '/' are
// stripped but a lone "/" is kept.
CommandAnswer resolve_directory(const PluginHost& host, const CommandCall& call) {
  const Args args(call);
  const BaseDir code = args.required_base_dir("directory");
  const auto sub = args.optional_string("path");
  const auto dir = resolve_base_dir(code, host.identifier);
  if (!dir) throw Refusal{"unknown path"};
  std::string text = (sub ? *dir / fs::path(*sub) : *dir).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!is_valid_utf8(text)) throw Refusal{"path contains invalid UTF-8 characters"};
  return CommandAnswer::ok(Json(text));
}

// Registers resolve_directory as this plugin's only command, run inline.
class PathPlugin final : public PluginBase {
 public:
  PathPlugin() : PluginBase("path", {{"resolve_directory", Runs::Inline, &resolve_directory}}) {}
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace okno::plugins
