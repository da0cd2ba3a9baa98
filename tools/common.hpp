/*
 * Header-only helpers for emitting generated C++ sources: checking and splitting a qualified name,
 * wrapping output in its namespace, quoting arbitrary bytes as a string literal, and writing the
 * result to disk. The QualifiedName from split_qualified feeds open_namespace and close_namespace,
 * which both return an empty string when the namespace part is empty.
 */
#pragma once
// Shared helpers of the build-time generators.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace okno_tools {

// "a::b::name" -> namespace "a::b" and name "name"; throws on a bad name.
struct QualifiedName {
  std::string ns;
  std::string name;
};

inline bool is_identifier(std::string_view s) {
  // Empty segments and a leading digit fail, so "2x" is rejected.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

inline QualifiedName split_qualified(std::string_view q) {
  QualifiedName r;
  // The split is at the last separator: "a::b::f" gives ns "a::b" and name "f".
  std::size_t cut = q.rfind("::");
  if (cut == std::string_view::npos) {
    r.name = q;
  } else {
    r.ns = q.substr(0, cut);
    r.name = q.substr(cut + 2);
  }
  std::string_view rest = r.ns;
  while (!rest.empty()) {
    std::size_t sep = rest.find("::");
    // With no further separator, substr(0, npos) takes the rest as the final segment.
    if (!is_identifier(rest.substr(0, sep)))
      throw std::runtime_error("bad qualified name: " + std::string(q));
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 2);
  }
  if (!is_identifier(r.name)) throw std::runtime_error("bad qualified name: " + std::string(q));
  return r;
}

inline std::string open_namespace(const QualifiedName& q) {
  return q.ns.empty() ? std::string() : "namespace " + q.ns + " {\n\n";
}

inline std::string close_namespace(const QualifiedName& q) {
  return q.ns.empty() ? std::string() : "\n}  // namespace " + q.ns + "\n";
}

// A C++ string literal of arbitrary bytes: printable ASCII as is, the rest
// as three-digit octal escapes (which never swallow a following digit).
inline std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      // Five chars hold the backslash, three octal digits and the terminator; a byte never needs
      // more than three digits.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // close flushes first, so a failed write is reported here as an exception instead of being lost
  // in the destructor.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace okno_tools
