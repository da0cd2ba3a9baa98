#pragma once
// The one error convention for fallible internal calls: a Result holds either
// the value or the error (by default its text). Exceptions are kept for the
// panic path and for a plugin's refusals.
//
//   Result<Url> parse_url(std::string_view text);   // return url; / return Failure{"..."};
//   if (!r.ok()) report(r.error()); else use(*r);
//
// There is no conversion to bool, so that `if (auto error = f())` written for
// an optional error does not compile against a Result. Reading the value of a
// failed Result (or the error of a good one) is a programming error: it
// throws std::logic_error.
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
