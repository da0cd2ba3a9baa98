/*
 * Starts the application: a builder gets the sql and fs plugins, the context is built on its own
 * thread with a fixed stack, and both are handed to okno::run_application. The context thread and
 * run_with share a ContextJob on run_with's stack, which is read only after the join. Each
 * start-up failure writes to standard error and exits with 101.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <source_location>
#include <string>

#include "okno/app.hpp"
#include "okno/json.hpp"
#include "okno/panic.hpp"
#include "okno/plugins.hpp"
#include "okno/text.hpp"
#include "tikora/app_config.hpp"
#include "tikora_client_files.hpp"

namespace tikora {
namespace {

constexpr std::size_t kContextThreadStack = 0x800000;  // 8 MiB, fixed

// Built on first use and kept, so every call returns the same string.
const std::string& context_thread_name() {
  static const std::string name = "generated " + okno::ascii_lower(okno::kPlatformName) + " context creation";
  return name;
}

// A failure of the main thread: its report, then exit code 101.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current()) {
  okno::report_panic("main", message, where);
  std::exit(101);
}

// Formats an errno-style code as "Os { code: N, message: ... }", with the strerror text
// JSON-quoted.
std::string os_error(int code) {
  return "Os { code: " + std::to_string(code) + ", message: " + okno::Json(std::strerror(code)).dump() + " }";
}

// The thread fills result only when makeContext returns; it stays empty on any failure.
struct ContextJob {
  ContextFactory makeContext;
  okno::EmbeddedFileTable files;
  std::optional<okno::ApplicationContext> result;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  const std::string& name = context_thread_name();
  // The system keeps 15 bytes of a thread's name; reports use the full one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // Every failure path reports under the full thread name and leaves result empty, except an
  // allocation failure, which aborts.
  try {
    job->result.emplace(job->makeContext(job->files));  // spans over constant data: copying is free
  } catch (const okno::Panic& panic) {
    okno::report_panic(name, panic.message(), panic.where());
  } catch (const std::bad_alloc&) {
    std::fputs("memory allocation failed\n", stderr);
    std::abort();
  } catch (const std::exception& e) {
    okno::report_panic(name, e.what());
  } catch (...) {
    okno::report_panic(name, "Box<dyn Any>");
  }
  return nullptr;
}

}  // namespace

void run() { run_with(&generate_app_context); }

void run_with(ContextFactory makeContext) {
  okno::Builder builder;
  builder.plugin(okno::plugins::make_sql_plugin());
  builder.plugin(okno::plugins::make_fs_plugin());

  ContextJob job{std::move(makeContext), client_files(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  // The thread is created only if the stack size was accepted; either call's error code reaches
  // the report.
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail("unable to create thread with 8MiB stack: " + os_error(rc));
  // Joined before job is read, since the thread writes it.
  pthread_join(thread, nullptr);

  if (!job.result) {
    const std::string line =
        "the generated " + std::string(okno::kPlatformName) + " `Context` panicked during creation\n";
    std::fputs(line.c_str(), stderr);
    std::exit(101);
  }

  // On failure the error's description is appended to the report.
  if (auto ran = okno::run_application(std::move(builder), std::move(*job.result)); !ran.ok()) {
    fail("Ошибка при запуске приложения " + std::string(okno::kPlatformName) +
         ".: " + ran.error().describe());
  }
}

}  // namespace tikora
