#pragma once
// Text helpers shared by page-origin serving, the bridge, the access rules
// and the plugins. ASCII only where they speak of case or letters: no locale.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace okno {

// "%XY" becomes the byte XY; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);
// The same, but nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// Standard base64 (RFC 4648: "+", "/", "=" padding; no spaces or line breaks).
// Nothing unless the whole text decodes: a length that is a multiple of 4,
// padding only at the end and no stray bits under it.
std::optional<std::string> base64_decode_strict(std::string_view text);
// The same rules; appends the bytes to out. False, with out as it was, when
// the text does not decode whole.
bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out);
// The number of bytes text decodes to, from its length and padding alone
// (the digits are not looked at); nothing when the length is not a multiple
// of 4.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
// Bytes as standard base64 with padding.
std::string base64_encode(std::string_view bytes);

bool is_valid_utf8(std::string_view text);
// Valid UTF-8 is kept; every maximal ill-formed subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The system's text for an errno value (thread-safe).
std::string system_error_text(int err);

// "A".."Z" to "a".."z"; every other byte unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Length of the URL scheme that starts text: an ASCII letter, then letters,
// digits, "+", "-" or ".", up to a ":" (not counted). 0 when text does not
// start with a scheme and its ":".
std::size_t url_scheme_length(std::string_view text);

struct GlobOptions {
  bool ignoreAsciiCase = false;  // letters match either case (not inside classes)
  bool classes = false;          // "[...]" is a class; otherwise "[" is literal
};
// Wildcard match of the whole subject: "*" any run of characters (none too),
// "?" any one character, with classes "[...]" ("[!...]" negated, "a-z" a
// range, a leading "]" literal) when asked; every other character literal.
// An unclosed class is matched literally.
bool glob_match(std::string_view pattern, std::string_view subject, GlobOptions options = {});
// Length of the class "[...]" that starts at pattern[at], or npos when it is
// not closed.
std::size_t glob_class_length(std::string_view pattern, std::size_t at);

}  // namespace okno
