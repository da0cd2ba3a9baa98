#pragma once
// Fatal failures reported the way a language runtime reports a panic:
//
//   thread '<thread name>' panicked at <source file>:<line>:<column>:
//   <message>
//
// A Panic is thrown where a failure must end the current thread (a constant
// that does not parse, say); the thread's top level catches it and writes the
// report. Source files are shown relative to the project's root.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace okno {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// "src/lib.cpp" for "/any/checkout/src/lib.cpp" (the project root is cut).
std::string project_relative(std::string_view file);

// The report text, ending in a line feed.
std::string panic_report(std::string_view thread, std::string_view message,
                         const std::source_location& where);

// Writes the report to standard error at once (unbuffered).
void report_panic(std::string_view thread, std::string_view message,
                  const std::source_location& where = std::source_location::current());

// The message of a failed unwrap of an error value, as runtimes word it.
std::string unwrap_failed(std::string_view errorDescription);

}  // namespace okno
