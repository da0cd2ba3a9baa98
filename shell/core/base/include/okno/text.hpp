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

// Standard base64 (RFC 4648: "+", "/", "=" padding; no spaces or line breaks).
// Nothing unless the whole text decodes: a length that is a multiple of 4,
// padding only at the end and no stray bits under it.
std::optional<std::string> base64_decode_strict(std::string_view text);
// Bytes as standard base64 with padding.
std::string base64_encode(std::string_view bytes);

bool is_valid_utf8(std::string_view text);
// Valid UTF-8 is kept; every maximal ill-formed subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace okno
