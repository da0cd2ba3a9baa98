// The "path" command set: resolve_directory. Answers on the calling thread.
#include <filesystem>

#include "args.hpp"
#include "okno/basedir.hpp"
#include "okno/plugins.hpp"
#include "text.hpp"

namespace okno {
namespace {

namespace fs = std::filesystem;
using plugins::Args;
using plugins::Refusal;

// Joins the optional "path" argument onto the resolved base directory; an absolute one replaces it
// under operator/. Trailing '/' go but "/" stays, so "/a/b/" becomes "/a/b". A base directory this
// host lacks is refused as "unknown path".
Json resolve_directory(const PluginHost& host, const CommandCall& call) {
  const Args args(call);
  const BaseDir code = args.required_base_dir("directory");
  const auto sub = args.optional_string("path");
  const auto dir = resolve_base_dir(code, host.identifier);
  if (!dir) throw Refusal{"unknown path"};
  std::string text = (sub ? *dir / fs::path(*sub) : *dir).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!plugins::valid_utf8(text)) throw Refusal{"path contains invalid UTF-8 characters"};
  return Json(text);
}

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }

  // Any command other than resolve_directory is refused with not_implemented. host_ is checked
  // before use, and a missing host raises the "plugin path is not set up" Refusal.
  void invoke(CommandCall call, Responder respond) override {
    if (call.command != "resolve_directory") {
      respond(CommandAnswer::refuse(plugins::not_implemented(call)));
      return;
    }
    plugins::answer_once(respond, [&] {
      if (host_ == nullptr) throw Refusal{"plugin path is not set up"};
      return CommandAnswer::ok(resolve_directory(*host_, call));
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace okno
