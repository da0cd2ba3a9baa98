#pragma once
// Running a query text of one or more statements on one connection, with a
// single list of values bound across all of them:
//   "?"            the next value of the list (counted over the whole text)
//   "?NNN", "$NNN" the value at position NNN (from 1)
// A placeholder without a value reads as NULL; surplus values are ignored.
// Numbers bind as REAL, texts as TEXT, null as NULL, anything else as the
// TEXT of its JSON. Statements run one by one, each committed by itself; a
// failing one throws Refusal and leaves the earlier ones done.
#include <cstdint>
#include <string_view>
#include <vector>

#include "okno/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace okno::plugins {

struct ExecuteResult {
  std::int64_t rows_affected = 0;   // rows changed by the text's INSERT/UPDATE/DELETE statements
  std::int64_t last_insert_id = 0;  // the connection's last insert row id afterwards
};

ExecuteResult execute_statements(sqlite3* db, std::string_view query, const Json& values);

// Every row of every statement, as objects in column order; each value by
// its storage class (BLOB as an array of bytes).
Json select_rows(sqlite3* db, std::string_view query, const Json& values);

// For each parameter index 1..count of a prepared statement (slot 0 unused),
// the position in the value list it takes, or 0 for none. anonymous counts
// the plain "?" seen so far in the whole text. Throws Refusal for a named
// parameter other than "$NNN".
std::vector<std::size_t> parameter_positions(sqlite3_stmt* stmt, std::size_t& anonymous);

}  // namespace okno::plugins
