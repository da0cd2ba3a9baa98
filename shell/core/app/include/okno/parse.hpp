#pragma once
// Parsers for the few texts the application context holds in parsed form.
// Both are pure; a malformed text gives an error text (why the text is no
// value), never an exception.
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "okno/context.hpp"
#include "okno/json.hpp"
#include "okno/panic.hpp"
#include "okno/result.hpp"

namespace okno {

// Semantic version: three decimal numbers without leading zeros, then an
// optional "-" pre-release and an optional "+" build metadata, each made of
// dot-separated non-empty identifiers of [0-9A-Za-z-].
Result<Version> parse_version(std::string_view text);

// Absolute URL with an authority: scheme "://" host [":" port] [path], as a
// development server's address. The scheme is lower-cased, the path is "/"
// when empty.
Result<Url> parse_url(std::string_view text);

// The value of a text that must parse (a constant of the program); otherwise
// a Panic at the caller's location with the unwrap message.
template <class T>
T expect_parsed(Result<T> parsed, std::source_location where = std::source_location::current()) {
  if (!parsed.ok()) throw Panic(unwrap_failed(Json(parsed.error()).dump()), where);
  return std::move(parsed).value();
}

}  // namespace okno
