// Tikora's entry: the launch notice, then the start-up routine. Command-line
// arguments have no effect.
#include <cstdio>
#include <exception>
#include <string>

#include "lib.hpp"
#include "okno/app.hpp"
#include "okno/panic.hpp"

int main() {
  const std::string notice = "Запуск приложения " + std::string(okno::kPlatformName) + "...\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
  try {
    tikora::run();
  } catch (const std::exception& e) {
    okno::report_panic("main", e.what());
    return 101;
  }
  return 0;
}
