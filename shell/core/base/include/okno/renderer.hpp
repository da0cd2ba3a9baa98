#pragma once
// How the web view paints: with the GPU (the web view's own default) or on
// the CPU. Compositing through a software GL rasterizer (Mesa's llvmpipe on a
// machine without a GPU) is slower than painting on the CPU: shaders are
// compiled on the first animated layers, which stalls the first page
// transition for seconds. So the shell paints on the CPU when the machine has
// no DRM render node or Mesa is told to rasterize in software.
//
// The decision is a pure function of its inputs (choose_renderer); reading
// them from this machine (renderer_inputs_from_system) lists one directory
// and reads four environment variables, nothing else: well under a
// millisecond.
#include <optional>
#include <string>
#include <vector>

namespace okno {

enum class Renderer {
  Default,  // the web view's own policy (GPU compositing when it can)
  Cpu,      // never accelerate: paint on the CPU
};

struct RendererInputs {
  std::optional<std::string> override;             // OKNO_RENDERER: "gpu" or "cpu"
  std::optional<std::string> libglAlwaysSoftware;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> galliumDriver;        // GALLIUM_DRIVER
  bool driListed = false;                          // /dev/dri could be listed
  std::vector<std::string> driEntries;             // names in /dev/dri
};

struct RendererChoice {
  Renderer renderer = Renderer::Default;
  std::string reason;   // why, for the debug line
  std::string warning;  // non-empty when OKNO_RENDERER holds an unknown value
};

// OKNO_RENDERER ("gpu" / "cpu", any case) wins; empty counts as unset, any
// other value is ignored with a warning. Otherwise CPU when Mesa is asked for software
// (LIBGL_ALWAYS_SOFTWARE true as Mesa reads it, or GALLIUM_DRIVER naming a
// software rasterizer) or when /dev/dri holds no render node "renderD*".
RendererChoice choose_renderer(const RendererInputs& inputs);

// The inputs of this process: its environment and the listing of /dev/dri
// (dri_dir, for tests).
RendererInputs renderer_inputs_from_system(const char* dri_dir = "/dev/dri");

// "gpu" or "cpu", for the debug line.
const char* renderer_name(Renderer renderer);

// True when OKNO_DEBUG asks for the shell's debug lines (set, not "" or "0").
bool debug_requested();

}  // namespace okno
