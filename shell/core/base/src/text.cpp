/*
 * Implements the shared text helpers: percent-decoding through escape_at, UTF-8 checking and
 * repair through utf8_sequence, and base64 through a 256-entry digit table whose 0x100 marks any
 * non-digit. It also implements wildcard matching with optional bracket classes. Both base64
 * decoders size their output with base64_decoded_size and let base64_decode_into fill it, so the
 * decoding checks live in one place.
 */
#include "okno/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

namespace okno {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape at text[i] stands for, or -1 when it is no escape.
int escape_at(std::string_view text, std::size_t i) {
  // Both hex digits must lie inside the text, so "%4" at the end is no escape.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Length of the valid part of the sequence starting at text[i] and the length
// the sequence needs (0 for a byte that starts none).
std::pair<std::size_t, std::size_t> utf8_sequence(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {1, 1};
  std::size_t len = 0;
  // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after ED,
  // and code points above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b == 0xE0) len = 3, lo = 0xA0;
  else if (b == 0xED) len = 3, hi = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) len = 3;
  else if (b == 0xF0) len = 4, lo = 0x90;
  else if (b == 0xF4) len = 4, hi = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) len = 4;
  if (len == 0) return {0, 0};
  std::size_t good = 1;
  while (good < len && i + good < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + good]);
    if (!(good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF))) break;
    ++good;
  }
  // E.g. E2 82 followed by 'A' gives {2, 3}: two bytes fit, three are needed.
  return {good, len};
}

// The 6-bit value of each base64 digit; 0x100 for every other byte.
constexpr std::array<std::uint16_t, 256> kBase64Values = [] {
  std::array<std::uint16_t, 256> values{};
  values.fill(0x100);
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Same digit order as kDigits in base64_encode, so each digit maps back to its index.
  for (std::size_t i = 0; i < digits.size(); ++i) values[static_cast<unsigned char>(digits[i])] = i;
  return values;
}();

std::uint32_t base64_digit(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

std::size_t base64_padding(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  // Callers pass only lengths that are multiples of 4, so text.size() - 2 is in range.
  return text[text.size() - 2] == '=' ? 2 : 1;
}

// Decodes text, whose length is a multiple of 4, into out (room for
// base64_decoded_size bytes). False when it does not decode whole.
bool base64_decode_into(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return true;
  const std::size_t padding = base64_padding(text);
  // A padded last group is left to the code below; e.g. "TWFuTQ==" has one whole group, "TWFu".
  const std::size_t whole = text.size() / 4 - (padding != 0 ? 1 : 0);
  const char* in = text.data();
  std::uint32_t bad = 0;
  for (std::size_t q = 0; q < whole; ++q, in += 4, out += 3) {
    const std::uint32_t v = (base64_digit(in[0]) << 18) | (base64_digit(in[1]) << 12) |
                            (base64_digit(in[2]) << 6) | base64_digit(in[3]);
    // Every non-digit, "=" included, carries the 0x100 bit, so one OR across the groups finds it.
    // An "=" before the last group fails here.
    bad |= (base64_digit(in[0]) | base64_digit(in[1]) | base64_digit(in[2]) | base64_digit(in[3])) & 0x100;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  if (bad != 0) return false;
  if (padding == 0) return true;
  // The last group: 2 or 3 digits, then padding over bits that must be zero.
  const std::uint32_t a = base64_digit(in[0]), b = base64_digit(in[1]);
  const std::uint32_t c = padding == 1 ? base64_digit(in[2]) : 0;
  if (((a | b | c) & 0x100) != 0) return false;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
  // Padding covers bits the encoder set to zero. "TQ==" gives 0x4D0000, whose low 16 bits are
  // zero, yielding the byte 'M'; "TR==" leaves 0x1000 and is refused.
  if (padding == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0) return false;
  out[0] = static_cast<std::uint8_t>(v >> 16);
  if (padding == 1) out[1] = static_cast<std::uint8_t>(v >> 8);
  return true;
}

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // E.g. "TQ==" decodes to 4 / 4 * 3 - 2 = 1 byte.
  return text.size() / 4 * 3 - base64_padding(text);
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  const std::optional<std::size_t> size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  if (!base64_decode_into(text, reinterpret_cast<std::uint8_t*>(out.data()))) return std::nullopt;
  return out;
}

bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out) {
  const std::optional<std::size_t> size = base64_decoded_size(text);
  if (!size) return false;
  const std::size_t at = out.size();
  out.resize(at + *size);
  if (base64_decode_into(text, out.data() + at)) return true;
  // Shrinking back to at returns out to its earlier size when decoding fails.
  out.resize(at);
  return false;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes give n + 1 digits and the rest "=", so the one byte "M" becomes "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escape_at(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    // Skips the two hex digits; the loop's ++i then steps past them.
    i += 2;
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = escape_at(text, i);
    // Unlike percent_decode, a single bad "%" fails the whole text.
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [good, len] = utf8_sequence(text, i);
    if (len == 0 || good != len) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [good, len] = utf8_sequence(text, i);
    if (len != 0 && good == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skips the valid prefix of a broken sequence as one unit, or one byte when no sequence
      // starts. E2 82 'A' becomes U+FFFD then 'A', and a lone C0 byte becomes one U+FFFD.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::size_t url_scheme_length(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

std::size_t glob_class_length(std::string_view p, std::size_t at) {
  std::size_t j = at + 1;
  if (j < p.size() && p[j] == '!') ++j;
  // E.g. "[]a]" is a class of "]" and "a" of length 4, and "[!]]" matches anything but "]".
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j - at + 1 : std::string_view::npos;
}

namespace {

bool class_matches(std::string_view cls, char c) {  // cls is "[...]"
  std::size_t i = 1;
  const std::size_t end = cls.size() - 1;
  bool negate = false;
  if (cls[i] == '!') {
    negate = true;
    ++i;
  }
  bool hit = false;
  while (i < end) {
    // A "-" at the start or end of the class is literal; ranges compare byte values, so "a-z"
    // matches by char order.
    if (i + 2 < end && cls[i + 1] == '-') {
      if (cls[i] <= c && c <= cls[i + 2]) hit = true;
      i += 3;
    } else {
      if (cls[i] == c) hit = true;
      ++i;
    }
  }
  return hit != negate;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view s, GlobOptions options) {
  std::size_t pi = 0, si = 0;
  // starP points just after the last "*", and starS is the first subject index that star has not
  // yet absorbed.
  std::size_t starP = std::string_view::npos, starS = 0;  // the last "*" and where it began to match
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starS = si;
      continue;
    }
    if (pi < p.size()) {
      std::size_t step = 0;  // pattern length of the element that matches s[si]
      const std::size_t cls =
          options.classes && p[pi] == '[' ? glob_class_length(p, pi) : std::string_view::npos;
      if (p[pi] == '?') {
        step = 1;
      } else if (cls != std::string_view::npos) {
        if (class_matches(p.substr(pi, cls), s[si])) step = cls;
      } else if (options.ignoreAsciiCase ? ascii_lower(p[pi]) == ascii_lower(s[si]) : p[pi] == s[si]) {
        step = 1;
      }
      if (step != 0) {
        pi += step;
        ++si;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    pi = starP;
    // On a mismatch after a "*", the star absorbs one more subject character and matching resumes
    // after it. "a*c" against "abbc" tries 'c' at each 'b', then matches the final 'c'.
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match the empty rest, so "abc*" matches "abc".
  return pi == p.size();
}

}  // namespace okno
