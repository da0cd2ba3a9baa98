/*
 * Runs a text of one or more SQL statements on an open SQLite handle, binding parameters from a
 * JSON array and, for selects, gathering each result row as a JSON object. run prepares the text
 * one statement at a time. For each statement, parameter_positions maps every bind index to a
 * 1-based position in the values, bind_value binds that value, and row_object with column_value
 * converts the rows. Plain "?" placeholders are numbered by one counter across the whole text.
 */
#include "sql/statements.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/plugin_support.hpp"
#include "okno/text.hpp"
#include "sql/connection.hpp"

namespace okno::plugins {

namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Digits only -> value (saturating), else nothing.
std::optional<std::size_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the threshold n stays at SIZE_MAX, so an overlong digit run such as
    // "?99999999999999999999999" gives SIZE_MAX rather than wrapping to a small position.
    n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX : n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Bytes from 0x80 up continue a name, so multibyte UTF-8 letters do; '$' counts too, so "a$b" is
// skipped as one word and its "$" starts no parameter.
bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// Placeholders of a statement text in the order they appear, as SQLite's
// tokenizer sees them (quoted texts, identifiers and comments skipped).
struct Token {
  enum Kind { Anonymous, Numbered, Named } kind;
  std::size_t number = 0;  // Numbered
  std::string name;        // Named, as written (":a", "$1", ...)
};

std::vector<Token> scan_placeholders(std::string_view s) {
  std::vector<Token> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
  while (i < n) {
    const unsigned char c = at(i);
    if (c == '-' && at(i + 1) == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && at(i + 1) == '*') {
      auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      ++i;
      while (i < n) {
        if (at(i) == c) {
          // A doubled quote ('it''s') is an escaped quote inside the text, not its end; an
          // unterminated quote runs to the end of the text.
          if (at(i + 1) == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    } else if (c == '[') {
      auto end = s.find(']', i + 1);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '?') {
      std::size_t j = i + 1;
      while (j < n && at(j) >= '0' && at(j) <= '9') ++j;
      // "?12" gives a Numbered token 12; a bare "?" gives an Anonymous one.
      if (j > i + 1)
        out.push_back({Token::Numbered, parse_digits(s.substr(i + 1, j - i - 1)).value_or(0), {}});
      else out.push_back({Token::Anonymous, 0, {}});
      i = j;
    } else if (c == ':' || c == '@' || c == '$' || c == '#') {
      std::size_t j = i + 1;
      for (;;) {
        if (j < n && id_char(at(j))) {
          ++j;
        } else if (c == '$' && at(j) == ':' && at(j + 1) == ':') {
          j += 2;
        } else if (c == '$' && at(j) == '(' && j > i + 1) {
          auto end = s.find(')', j + 1);
          j = end == std::string_view::npos ? n : end + 1;
          break;
        } else {
          break;
        }
      }
      if (j > i + 1) out.push_back({Token::Named, 0, std::string(s.substr(i, j - i))});
      // A sigil with no name after it, like ":" in "a : b", yields no token, and the scan moves
      // one byte on.
      i = j > i + 1 ? j : i + 1;
    } else if (id_char(c)) {
      while (i < n && id_char(at(i))) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The value position a named parameter takes: "?NNN" or "$NNN".
std::size_t named_position(const char* name) {
  std::string_view v(name);
  // Only "?NNN" and "$NNN" names carry a position: "?3" and "$3" both take values[2], while ":a",
  // "@a" or "$a" refuse the whole call.
  if (auto n = parse_digits(v.substr(1)); n && (v[0] == '?' || v[0] == '$')) return *n;
  throw Refusal{"unsupported SQL parameter format: " + std::string(v)};
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Json& v) {
  int rc;
  if (v.is_null()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (v.is_number()) {
    // Every JSON number, integer or not, binds as a double.
    rc = sqlite3_bind_double(stmt, index, v.get<double>());
  } else {
    // Booleans, arrays and objects bind as their JSON text: true becomes "true", [1,2] becomes
    // "[1,2]".
    const std::string text = v.dump();
    rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw Refusal{database_error(db)};
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int len = sqlite3_column_bytes(stmt, i);
      return Json(to_valid_utf8(std::string_view(p ? p : "", p ? static_cast<std::size_t>(len) : 0)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const int len = sqlite3_column_bytes(stmt, i);
      Json bytes = Json::array();
      // A BLOB comes back as an array of byte values, e.g. bytes 0x01 0xFF as [1,255]; a
      // zero-length blob gives [].
      for (int k = 0; p != nullptr && k < len; ++k) bytes.push_back(p[k]);
      return bytes;
    }
    default: return Json(nullptr);
  }
}

Json row_object(sqlite3_stmt* stmt) {
  Json row = Json::object();
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // Columns with the same name share one key, so "SELECT 1 AS a, 2 AS a" yields {"a":2}.
    row[to_valid_utf8(name ? name : "")] = column_value(stmt, i);
  }
  return row;
}

// Runs every statement of query; rows (when not null) collects the rows.
ExecuteResult run(sqlite3* db, std::string_view query, const Json& values, Json* rows) {
  // The length is passed to prepare as an int, so a text of INT_MAX bytes or more could not be
  // passed whole.
  if (query.size() >= static_cast<std::size_t>(INT_MAX)) throw Refusal{"query text is too long"};
  // SQLite would stop reading at a NUL and silently drop the rest.
  if (query.find('\0') != std::string_view::npos) throw Refusal{"query text contains a NUL character"};
  ExecuteResult result;
  std::size_t anonymous = 0;
  const char* sql = query.data();
  const char* const end = query.data() + query.size();
  while (sql < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql, static_cast<int>(end - sql), &raw, &tail);
    StmtPtr stmt(raw);
    if (prepared != SQLITE_OK) throw Refusal{database_error(db)};
    // When SQLite reports no progress the rest of the text is dropped, so the loop cannot spin on
    // one position.
    sql = tail != nullptr && tail > sql ? tail : end;
    if (!stmt) continue;  // only spaces or comments

    // anonymous carries across statements: in "INSERT INTO t VALUES (?); INSERT INTO t VALUES (?)"
    // the first "?" takes values[0] and the second values[1].
    const auto positions = parameter_positions(stmt.get(), anonymous);
    for (std::size_t index = 1; index < positions.size(); ++index) {
      const std::size_t pos = positions[index];
      // Positions beyond the values, or 0, are left unbound and read as NULL; extra values are
      // ignored.
      if (pos >= 1 && pos <= values.size())
        bind_value(db, stmt.get(), static_cast<int>(index), values[pos - 1]);
    }

    const auto before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
      if (rows != nullptr) rows->push_back(row_object(stmt.get()));
    // A failure throws after earlier statements of the text have already run; nothing here undoes
    // them.
    if (rc != SQLITE_DONE) throw Refusal{database_error(db)};
    // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE;
    // count it only for a statement that changed rows itself.
    if (sqlite3_total_changes64(db) != before) result.rows_affected += sqlite3_changes64(db);
  }
  result.last_insert_id = sqlite3_last_insert_rowid(db);
  return result;
}

}  // namespace

std::vector<std::size_t> parameter_positions(sqlite3_stmt* stmt, std::size_t& anonymous) {
  const int count = sqlite3_bind_parameter_count(stmt);
  // Index 0 is unused; positions[i] is the value position for bind index i, 0 meaning none.
  std::vector<std::size_t> positions(static_cast<std::size_t>(count) + 1, 0);
  bool numbered = false;
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (name == nullptr) continue;
    positions[i] = named_position(name);
    numbered = numbered || name[0] == '?';
  }
  // Without "?NNN" every nameless index is a plain "?", in text order. With
  // them SQLite may leave nameless gaps ("?3" alone makes indexes 1 and 2),
  // so find the real plain "?" by replaying how SQLite numbers the text.
  std::vector<int> plain;
  bool replayed = false;
  if (numbered) {
    int highest = 0;
    bool consistent = true;
    // Example: for "?3, ?" SQLite gives ?3 index 3 and the plain "?" index 4, leaving 1 and 2
    // nameless; the replay sees Numbered 3 and then an Anonymous token at 4, so only index 4 is
    // plain.
    for (const Token& t : scan_placeholders(sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "")) {
      if (t.kind == Token::Anonymous) {
        plain.push_back(++highest);
      } else if (t.kind == Token::Numbered) {
        highest = std::max(highest, static_cast<int>(std::min<std::size_t>(t.number, INT_MAX)));
      } else {
        const int index = sqlite3_bind_parameter_index(stmt, t.name.c_str());
        if (index == 0) consistent = false;
        highest = std::max(highest, index);
      }
    }
    for (int index : plain)
      if (index > count || sqlite3_bind_parameter_name(stmt, index) != nullptr) consistent = false;
    // The replay is used only when every named token resolved, every plain index is nameless and
    // in range, and its highest index equals SQLite's count. Otherwise every nameless index counts
    // as plain, in order.
    replayed = consistent && highest == count;
  }
  if (!replayed) {
    plain.clear();
    for (int i = 1; i <= count; ++i)
      if (sqlite3_bind_parameter_name(stmt, i) == nullptr) plain.push_back(i);
  }
  for (int index : plain) positions[index] = ++anonymous;
  return positions;
}

ExecuteResult execute_statements(sqlite3* db, std::string_view query, const Json& values) {
  return run(db, query, values, nullptr);
}

Json select_rows(sqlite3* db, std::string_view query, const Json& values) {
  Json rows = Json::array();
  run(db, query, values, &rows);
  return rows;
}

}  // namespace okno::plugins
