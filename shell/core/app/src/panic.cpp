/*
 * Builds a panic report that names the thread, the source position relative to the project root
 * and the message, then writes it to standard error with raw writes. It also formats the message
 * used when an `Err` result is unwrapped.
 */
#include "okno/panic.hpp"

#include <unistd.h>

#include <string>

namespace okno {

std::string project_relative(std::string_view file) {
  constexpr std::string_view root = OKNO_PROJECT_ROOT;  // with a trailing "/"
  // A path outside the root is kept whole. With root "/src/okno/", "/src/okno/app/a.cpp" becomes
  // "app/a.cpp".
  if (file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file);
}

std::string panic_report(std::string_view thread, std::string_view message,
                         const std::source_location& where) {
  std::string out = "thread '";
  out += thread;
  out += "' panicked at ";
  out += project_relative(where.file_name());
  // For example, "thread 'main' panicked at app/a.cpp:12:5:" followed by the message on the next
  // line.
  out += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
  out += message;
  out += '\n';
  return out;
}

void report_panic(std::string_view thread, std::string_view message, const std::source_location& where) {
  const std::string text = panic_report(thread, message, where);
  // One write, straight to the descriptor: nothing buffered can be lost when
  // the process ends right after.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A partial write goes on from where it stopped, while an error or a zero-byte write gives up
    // on the rest.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string unwrap_failed(std::string_view errorDescription) {
  std::string out = "called `Result::unwrap()` on an `Err` value: ";
  out += errorDescription;
  return out;
}

}  // namespace okno
