/*
 * Parses semantic version strings and absolute URLs into Version and Url. On failure it returns a
 * Failure that quotes the input and gives a reason. Versions are split from the right: build
 * metadata comes after the first '+', then a pre-release after the first '-' of what remains, and
 * the rest must be exactly three numbers. A URL needs a scheme before "://". It then splits into
 * authority and path, loses any userinfo, may carry a port, and must have a host free of a fixed
 * set of characters.
 */
#include "okno/parse.hpp"

#include <charconv>

#include "okno/text.hpp"

namespace okno {
namespace {

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One of MAJOR, MINOR, PATCH: decimal digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view part) {
  // "0" is accepted but "01" and "" are refused.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A value above 2^64-1 makes from_chars fail, and any non-digit leaves end short of the part's
  // end.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers have no leading zero.
bool identifiers(std::string_view text, bool numericNoLeadingZero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // When there is no dot, the npos count takes the rest of the text as the last identifier.
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A leading, trailing or doubled dot yields an empty identifier: "a..b" is refused.
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_alnum_or_hyphen(c)) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    // Only all-digit identifiers are held to this. In a pre-release "01" fails and "0a" passes,
    // while build metadata passes false, so "01" is accepted there.
    if (numericNoLeadingZero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const std::string bad = "invalid version " + quoted(text);
  Version v;
  std::string_view core = text;
  // '+' is split off first, so a '-' inside build metadata is not read as a pre-release:
  // "1.2.3+a-b" has metadata "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.buildMetadata = std::string(core.substr(plus + 1));
    if (!identifiers(v.buildMetadata, false)) return Failure{bad + ": bad build metadata"};
    core = core.substr(0, plus);
  }
  // Only the first '-' splits: "1.2.3-rc-1" has pre-release "rc-1".
  if (const auto minus = core.find('-'); minus != std::string_view::npos) {
    v.preRelease = std::string(core.substr(minus + 1));
    if (!identifiers(v.preRelease, true)) return Failure{bad + ": bad pre-release"};
    core = core.substr(0, minus);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    const bool lastPart = i == 2;
    if (lastPart != (dot == std::string_view::npos)) return Failure{bad + ": expected MAJOR.MINOR.PATCH"};
    const auto n = number(core.substr(0, dot));
    if (!n) return Failure{bad + ": expected MAJOR.MINOR.PATCH"};
    *parts[i] = *n;
    if (!lastPart) core = core.substr(dot + 1);
  }
  return v;
}

Result<Url> parse_url(std::string_view text) {
  const std::string bad = "invalid URL " + quoted(text);
  Url url;
  url.text = std::string(text);
  const std::size_t sep = text.find("://");
  // A "://" at position 0 leaves no scheme at all.
  if (sep == std::string_view::npos || sep == 0) return Failure{bad + ": relative URL without a base"};
  // The whole text before "://" must be what url_scheme_length counts as a scheme.
  if (url_scheme_length(text) != sep) return Failure{bad + ": invalid scheme"};
  url.scheme = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const std::size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  url.path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (url.path[0] != '/') url.path.insert(0, "/");
  // Everything up to the last '@' in the authority is dropped as userinfo.
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  std::string_view host = authority;
  // A colon counts as a port separator only when no ']' follows it. So "[::1]" stays whole, and
  // "[::1]:80" gives host "[::1]" and port 80.
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // An empty port, as in "h:", leaves url.port unset and the host as "h".
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return Failure{bad + ": invalid port number"};
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (host.empty()) return Failure{bad + ": empty host"};
  for (char c : host) {
    // Space and every byte below 0x21 count as control characters here.
    if (c == ' ' || c == '/' || c == '\\' || c == '#' || c == '?' || c == '%' ||
        static_cast<unsigned char>(c) < 0x21)
      return Failure{bad + ": invalid domain character"};
  }
  url.host = std::string(host);
  return url;
}

}  // namespace okno
