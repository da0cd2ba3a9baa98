#pragma once
// The shell's error rule. A call that can fail returns a Result: either the
// value or the error (by default its text). No exception crosses from one
// layer (library) into another; exceptions are kept for two things:
//  - inside a plugin's command code, Refusal (plugins/src/common/
//    plugin_support.hpp) ends the call with its refusal text. answer_of()
//    alone turns it into the answer: the plugin base runs it around every
//    handler, and a handler that answers later around the work it finishes
//    on another thread. Plugin::invoke and Plugin::setup never throw.
//  - ending a thread or the program: Panic (a constant that does not parse),
//    std::logic_error (a programming error, such as reading the value of a
//    failed Result), and what the standard library throws where nothing can
//    be answered (bad_alloc; no random source for the invoke key). They reach
//    the thread's top level and its panic report.
//
//   Result<Url> parse_url(std::string_view text);   // return url; / return Failure{"..."};
//   if (!r.ok()) report(r.error()); else use(*r);
//
// There is no conversion to bool, so that `if (auto error = f())` written for
// an optional error does not compile against a Result. Reading the value of a
// failed Result (or the error of a good one) throws std::logic_error.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace okno {

// The error side, as returned: `return Failure{"text"};`.
template <class E = std::string>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;
Failure(const char*) -> Failure<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return v_.index() == 0; }

  T& value() & { return checked(), std::get<0>(v_); }
  const T& value() const& { return checked(), std::get<0>(v_); }
  T&& value() && { return checked(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    if (ok()) throw std::logic_error("Result: error() of a value");
    return std::get<1>(v_);
  }

 private:
  void checked() const {
    if (!ok()) throw std::logic_error("Result: value() of an error");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Failure<F> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool ok() const { return !failed_; }

  const E& error() const {
    if (!failed_) throw std::logic_error("Result: error() of a success");
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace okno
