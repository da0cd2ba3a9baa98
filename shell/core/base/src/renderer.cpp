/*
 * Decides between GPU and CPU painting in two steps. renderer_inputs_from_system gathers three
 * environment variables and a listing of /dev/dri into a RendererInputs. choose_renderer then
 * turns those inputs alone into a choice with its reason, so tests can feed inputs without
 * touching the machine. debug_requested reads OKNO_DEBUG on its own.
 */
#include "okno/renderer.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace okno {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Mesa's reading of a boolean variable: only these spell "true".
bool mesa_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = lower(*value);
  // Compared after lowering, so "YES" counts while "on" or "2" do not.
  return v == "1" || v == "true" || v == "y" || v == "yes";
}

bool software_gallium(const std::optional<std::string>& value) {
  if (!value) return false;
  constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "swr"};
  // Compared lowercase, so GALLIUM_DRIVER=LLVMpipe counts as a software rasterizer.
  return std::find(kSoftware.begin(), kSoftware.end(), lower(*value)) != kSoftware.end();
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

RendererChoice choose_renderer(const RendererInputs& in) {
  RendererChoice choice;
  if (in.override && !in.override->empty()) {
    const std::string v = lower(*in.override);
    if (v == "gpu") return {Renderer::Default, "OKNO_RENDERER=gpu", {}};
    if (v == "cpu") return {Renderer::Cpu, "OKNO_RENDERER=cpu", {}};
    // An unknown override only adds the warning. The choice then falls through to the same checks
    // as when OKNO_RENDERER is unset.
    choice.warning = "OKNO_RENDERER=\"" + *in.override + "\" is neither \"gpu\" nor \"cpu\"; ignored";
  }
  // The checks run in order and the first hit wins: LIBGL_ALWAYS_SOFTWARE, then GALLIUM_DRIVER,
  // then the render-node search.
  if (mesa_true(in.libglAlwaysSoftware)) {
    choice.renderer = Renderer::Cpu;
    choice.reason = "LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering";
  } else if (software_gallium(in.galliumDriver)) {
    choice.renderer = Renderer::Cpu;
    choice.reason = "GALLIUM_DRIVER=" + *in.galliumDriver + " is a software rasterizer";
  } else if (std::none_of(in.driEntries.begin(), in.driEntries.end(),
                          [](const std::string& n) { return n.starts_with("renderD"); })) {
    choice.renderer = Renderer::Cpu;
    // A directory that could not be listed leaves driEntries empty and lands here too; driListed
    // only picks the reason text.
    choice.reason = in.driListed ? "no DRM render node under /dev/dri" : "no /dev/dri";
  } else {
    choice.renderer = Renderer::Default;
    choice.reason = "DRM render node present";
  }
  return choice;
}

RendererInputs renderer_inputs_from_system(const char* dri_dir) {
  RendererInputs in;
  in.override = env("OKNO_RENDERER");
  in.libglAlwaysSoftware = env("LIBGL_ALWAYS_SOFTWARE");
  in.galliumDriver = env("GALLIUM_DRIVER");
  if (DIR* dir = opendir(dri_dir)) {
    in.driListed = true;
    while (const dirent* entry = readdir(dir)) in.driEntries.emplace_back(entry->d_name);
    closedir(dir);
  }
  return in;
}

const char* renderer_name(Renderer renderer) { return renderer == Renderer::Cpu ? "cpu" : "gpu"; }

bool debug_requested() {
  const char* value = std::getenv("OKNO_DEBUG");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace okno
