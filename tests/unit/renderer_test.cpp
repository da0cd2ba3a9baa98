/*
 * Tests choose_renderer, which turns a RendererInputs snapshot (override, Mesa variables, /dev/dri
 * listing) into a renderer, a reason and an optional warning. Also tests
 * renderer_inputs_from_system, which fills that snapshot from a directory and the environment. The
 * table builds each case by copying a baseline and changing one or two fields, so the precedence
 * shows one rule at a time. A recognized OKNO_RENDERER wins first, then software-forcing Mesa
 * variables, then whether a render node exists. The fixture tests run the real reader against a
 * temporary directory, with the three variables cleared before and after.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "okno/renderer.hpp"

namespace {

using okno::Renderer;
using okno::RendererInputs;

// A listed /dev/dri with a render node (renderD128) beside a card node. With no other input this
// gives Renderer::Default.
RendererInputs gpu_machine() {
  RendererInputs in;
  in.driListed = true;
  in.driEntries = {".", "..", "by-path", "card0", "renderD128"};
  return in;
}

// Default-constructed inputs: nothing listed, no override and no Mesa variables. Detection gives
// Renderer::Cpu.
RendererInputs no_dri() { return RendererInputs{}; }

TEST(Renderer, ChoosesFromOverrideMesaVariablesAndRenderNodes) {
  struct Case {
    const char* name;
    RendererInputs in;
    Renderer expected;
  };
  // Takes the inputs by value, applies change to the copy and returns it, so every case starts
  // from an untouched baseline.
  auto with = [](RendererInputs in, auto&& change) {
    change(in);
    return in;
  };
  const Case cases[] = {
      {"render node: the web view's default", gpu_machine(), Renderer::Default},
      {"no /dev/dri", no_dri(), Renderer::Cpu},
      {"card node only (display without render node)",
       with(gpu_machine(),
            [](auto& in) {
              // A card node without renderD128 counts as no usable GPU and gives Cpu.
              in.driEntries = {".", "..", "card0"};
            }),
       Renderer::Cpu},
      {"empty /dev/dri",
       with(gpu_machine(),
            [](auto& in) {
              in.driEntries = {".", ".."};
            }),
       Renderer::Cpu},
      {"LIBGL_ALWAYS_SOFTWARE=1", with(gpu_machine(), [](auto& in) { in.libglAlwaysSoftware = "1"; }),
       Renderer::Cpu},
      {"LIBGL_ALWAYS_SOFTWARE=Yes", with(gpu_machine(), [](auto& in) { in.libglAlwaysSoftware = "Yes"; }),
       Renderer::Cpu},
      {"LIBGL_ALWAYS_SOFTWARE=0 is false for Mesa",
       with(gpu_machine(), [](auto& in) { in.libglAlwaysSoftware = "0"; }), Renderer::Default},
      {"LIBGL_ALWAYS_SOFTWARE empty is false for Mesa",
       with(gpu_machine(), [](auto& in) { in.libglAlwaysSoftware = ""; }), Renderer::Default},
      {"GALLIUM_DRIVER=llvmpipe", with(gpu_machine(), [](auto& in) { in.galliumDriver = "llvmpipe"; }),
       Renderer::Cpu},
      {"GALLIUM_DRIVER=softpipe", with(gpu_machine(), [](auto& in) { in.galliumDriver = "softpipe"; }),
       Renderer::Cpu},
      {"GALLIUM_DRIVER=iris is hardware", with(gpu_machine(), [](auto& in) { in.galliumDriver = "iris"; }),
       Renderer::Default},
      {"OKNO_RENDERER=gpu wins over no /dev/dri", with(no_dri(), [](auto& in) { in.override = "gpu"; }),
       Renderer::Default},
      {"OKNO_RENDERER=GPU wins over LIBGL_ALWAYS_SOFTWARE",
       with(gpu_machine(),
            [](auto& in) {
              // Matching of "gpu" ignores case, and the override beats LIBGL_ALWAYS_SOFTWARE=1.
              in.override = "GPU";
              in.libglAlwaysSoftware = "1";
            }),
       Renderer::Default},
      {"OKNO_RENDERER=cpu wins over a render node",
       with(gpu_machine(), [](auto& in) { in.override = "cpu"; }), Renderer::Cpu},
      {"unknown OKNO_RENDERER falls back to detection (gpu machine)",
       with(gpu_machine(), [](auto& in) { in.override = "fast"; }), Renderer::Default},
      {"unknown OKNO_RENDERER falls back to detection (no /dev/dri)",
       with(no_dri(), [](auto& in) { in.override = ""; }), Renderer::Cpu},
  };
  for (const Case& c : cases) {
    const okno::RendererChoice choice = okno::choose_renderer(c.in);
    EXPECT_EQ(choice.renderer, c.expected) << c.name;
    // Every choice, whether forced or detected, must carry a non-empty reason.
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

TEST(Renderer, OnlyAnUnknownOverrideWarns) {
  RendererInputs in = gpu_machine();
  EXPECT_EQ(okno::choose_renderer(in).warning, "");
  in.override = "cpu";
  EXPECT_EQ(okno::choose_renderer(in).warning, "");
  // An empty override falls back to detection without a warning, unlike "fast", whose warning
  // quotes the value.
  in.override = "";
  EXPECT_EQ(okno::choose_renderer(in).warning, "");
  in.override = "fast";
  EXPECT_EQ(okno::choose_renderer(in).warning,
            "OKNO_RENDERER=\"fast\" is neither \"gpu\" nor \"cpu\"; ignored");
}

class RendererSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent runs and tests never share a
    // directory. It is removed first in case an earlier run left it behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("okno-renderer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // Clears the three variables so the host's own environment cannot change what
    // renderer_inputs_from_system reads.
    for (const char* name : {"OKNO_RENDERER", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER"}) unsetenv(name);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const char* name : {"OKNO_RENDERER", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER"}) unsetenv(name);
  }
  std::filesystem::path dir_;
};

TEST_F(RendererSystem, ReadsTheDirectoryAndTheEnvironment) {
  // The directory does not exist yet, which must read as no DRI devices and give Cpu.
  EXPECT_EQ(okno::choose_renderer(okno::renderer_inputs_from_system(dir_.c_str())).renderer, Renderer::Cpu);
  std::filesystem::create_directories(dir_);
  // Here card0 is a plain one-byte file, and a card entry alone still gives Cpu.
  std::ofstream(dir_ / "card0").put('x');
  EXPECT_EQ(okno::choose_renderer(okno::renderer_inputs_from_system(dir_.c_str())).renderer, Renderer::Cpu);
  // Adding renderD128 switches detection to Default.
  std::ofstream(dir_ / "renderD128").put('x');
  EXPECT_EQ(okno::choose_renderer(okno::renderer_inputs_from_system(dir_.c_str())).renderer,
            Renderer::Default);
  // The environment is read as well: GALLIUM_DRIVER=llvmpipe forces Cpu even with the render node
  // present.
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  EXPECT_EQ(okno::choose_renderer(okno::renderer_inputs_from_system(dir_.c_str())).renderer, Renderer::Cpu);
  // OKNO_RENDERER=gpu then overrides llvmpipe and gives Default again.
  setenv("OKNO_RENDERER", "gpu", 1);
  EXPECT_EQ(okno::choose_renderer(okno::renderer_inputs_from_system(dir_.c_str())).renderer,
            Renderer::Default);
}

}  // namespace
