#include "sql_connection.hpp"

#include <sqlite3.h>

#include <exception>
#include <future>

#include "okno/text.hpp"
#include "plugin_support.hpp"

namespace okno::plugins {

std::string database_error(sqlite3* db) {
  if (db == nullptr) return "error returned from database: (code: 7) out of memory";
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
         to_valid_utf8(sqlite3_errmsg(db));
}

std::unique_ptr<Connection> Connection::open(const OpenSpec& spec, std::string* error) {
  std::unique_ptr<Connection> conn(new Connection());
  std::promise<std::string> opened;  // empty text: success
  auto result = opened.get_future();
  conn->thread_ = std::thread([c = conn.get(), spec, opened = std::move(opened)]() mutable {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(spec.filename.c_str(), &db, spec.flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      opened.set_value(database_error(db));
      sqlite3_close_v2(db);
      return;
    }
    opened.set_value(std::string());
    while (auto job = c->jobs_.receive()) (*job)(db);
    sqlite3_close_v2(db);
  });
  std::string failure = result.get();
  if (!failure.empty()) {
    conn->thread_.join();
    *error = std::move(failure);
    return nullptr;
  }
  conn->created_ = Clock::now();
  return conn;
}

Connection::~Connection() {
  jobs_.close();
  if (thread_.joinable()) thread_.join();
}

void Connection::run(const std::function<void(sqlite3*)>& job) {
  // A refusal thrown by job crosses back as its text, not as an exception
  // object shared between threads.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto finished = done->get_future();
  jobs_.send([&job, done](sqlite3* db) {
    std::optional<std::string> failure;
    try {
      job(db);
    } catch (const Refusal& r) {
      failure = r.what();
    } catch (const std::exception& e) {
      failure = std::string("internal error: ") + e.what();
    } catch (...) {
      failure = "internal error";
    }
    done->set_value(std::move(failure));
  });
  if (auto failure = finished.get()) throw Refusal{std::move(*failure)};
}

}  // namespace okno::plugins
