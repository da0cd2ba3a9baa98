#pragma once
// Text helpers shared by page-origin serving, the bridge and the plugins.
#include <optional>
#include <string>
#include <string_view>

namespace okno {

// "%XY" becomes the byte XY; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);
// The same, but nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Valid UTF-8 is kept; every maximal ill-formed subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The system's text for an errno value (thread-safe).
std::string system_error_text(int err);

}  // namespace okno
