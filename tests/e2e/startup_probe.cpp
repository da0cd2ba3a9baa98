// A test program around the real start-up routine (tikora::run_with), for the
// exit paths the product cannot be made to take. The mode is the first
// argument:
//   context-fails  the context constructor meets a constant that does not parse
//   thread-fails   the address space is limited so the 8 MiB context thread
//                  cannot be created
//   inspect        the context thread reports its name and stack size on
//                  standard output, then fails
//   run            the product's own context constructor (as tikora)
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "lib.hpp"
#include "okno/app.hpp"
#include "okno/panic.hpp"
#include "okno/parse.hpp"
#include "tikora/app_config.hpp"

namespace {

okno::ApplicationContext bad_constant(okno::EmbeddedFileTable files) {
  okno::ApplicationContext context = tikora::generate_app_context(files);
  context.productInfo.version = okno::expect_parsed(okno::parse_version("0.3"));
  return context;
}

okno::ApplicationContext inspect(okno::EmbeddedFileTable) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  std::printf("thread-name=%s\nstack-size=%zu\n", name, stack);
  std::fflush(stdout);
  throw okno::Panic("inspected");
}

// Leaves a few MiB of address space above what is mapped now: less than the
// context thread's stack.
void limit_address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long kib = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) kib = std::stoull(line.substr(7));
  const rlim_t limit = static_cast<rlim_t>(kib + 4096) * 1024;
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::perror("setrlimit");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string notice = "Запуск приложения " + std::string(okno::kPlatformName) + "...\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
  if (mode == "context-fails") {
    tikora::run_with(&bad_constant);
  } else if (mode == "thread-fails") {
    limit_address_space();
    tikora::run_with(&tikora::generate_app_context);
  } else if (mode == "inspect") {
    tikora::run_with(&inspect);
  } else if (mode == "run") {
    tikora::run();
  } else {
    std::fprintf(stderr, "usage: tikora_startup_probe context-fails|thread-fails|inspect|run\n");
    return 2;
  }
  return 0;
}
