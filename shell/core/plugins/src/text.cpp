/*
 * Text helpers for plugins: checking and repairing UTF-8, percent-decoding and errno text.
 * answer_once runs a command body and turns its result or any exception into exactly one answer,
 * with refusal texts made valid UTF-8. run_on_worker hands a task to the host's runtime or runs it
 * inline.
 */
#include "text.hpp"

#include <system_error>

#include "okno/task_runtime.hpp"

namespace okno::plugins {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // c is the lead byte; the cases below reject overlong forms, surrogates and values past the top
  // code point. For example E0 A0 80 gives 3, E0 80 80 gives 0.
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // lo and hi bound only the second byte; any later continuation byte must lie in 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // A sequence cut off by the end of input counts as invalid.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  // Valid input is copied unchanged.
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    // Each invalid byte alone becomes a three-byte replacement sequence, and scanning resumes at
    // the next byte; for example C3 41 gives the replacement followed by A.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two hex digits after it; otherwise it is copied as is. For example %41 becomes
    // A, while %4G stays %4G.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

std::string not_implemented(const CommandCall& call) {
  return "command " + call.fullName + " is not implemented";
}

void answer_once(const Responder& respond, const std::function<CommandAnswer()>& body) {
  CommandAnswer answer;
  // Every exception becomes a refusal, so respond is called exactly once whatever body does.
  try {
    answer = body();
  } catch (const Refusal& r) {
    answer = CommandAnswer::refuse(r.text);
  } catch (const std::exception& e) {
    answer = CommandAnswer::refuse(std::string("internal error: ") + e.what());
  } catch (...) {
    answer = CommandAnswer::refuse("internal error");
  }
  // Only refusal texts are repaired, since exception messages may hold any bytes.
  if (answer.refused()) answer.refusal = to_valid_utf8(answer.refusal);
  respond(std::move(answer));
}

void run_on_worker(PluginHost* host, std::function<void()> task) {
  // Without a host or runtime the task runs inline on the caller's thread before this returns.
  if (host != nullptr && host->runtime != nullptr) {
    host->runtime->spawn(std::move(task));
  } else {
    task();
  }
}

}  // namespace okno::plugins
