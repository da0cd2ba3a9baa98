// The cost of the shell's renderer choice (environment + /dev/dri listing),
// and the choice this machine gets. Prints "renderer: cpu|gpu (<reason>)" and
// "renderer detection: <median> ms (<n> runs)".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "okno/renderer.hpp"

int main() {
  constexpr int kRuns = 2001;
  std::vector<double> ms;
  ms.reserve(kRuns);
  okno::RendererChoice choice;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    choice = okno::choose_renderer(okno::renderer_inputs_from_system());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
  const double median = ms[kRuns / 2];
  std::printf("renderer: %s (%s)\n", okno::renderer_name(choice.renderer), choice.reason.c_str());
  std::printf("renderer detection: %.4f ms (median of %d runs)\n", median, kRuns);
  return 0;
}
