// Value binding and statement splitting of the real SQL plugin on a fresh
// database file for every input (close, delete, load a new name, schema),
// through the plugin's own worker and connection threads. Each input has a
// file name of its own: the plugin refuses, for the rest of the process, a
// path whose file changed after it had opened it.
//
// Input: <values as JSON, one line>\n<statement text>
// A first line that is not JSON sends an empty list. The text runs through
// "execute" and then "select" with those values; then a probe
// "SELECT ? AS c0, ? AS c1, ..." checks that each value comes back as it was
// bound: null, text, REAL for numbers, the JSON text of anything else.
// Every call is answered once: ok with the answer's shape, or a refusal among
// the plugin's texts, in valid UTF-8.
//
// Every connection the plugin opens is held to a small budget (instructions,
// string length, file pages, heap), and ATTACH and directory pragmas are
// refused, so that no text can make SQLite itself run long, grow big or write
// outside the sandbox. Nothing is synced to disk: the files live for one input.
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "okno/plugins.hpp"
#include "okno/task_runtime.hpp"

namespace {
namespace fs = std::filesystem;

std::atomic<long> progressTicks{0};
constexpr long kMaxTicks = 100;  // x 500 virtual machine instructions per call

int deny_escapes(void*, int action, const char* a, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA && a != nullptr &&
      (sqlite3_stricmp(a, "max_page_count") == 0 || sqlite3_stricmp(a, "temp_store_directory") == 0 ||
       sqlite3_stricmp(a, "data_store_directory") == 0))
    return SQLITE_DENY;
  return SQLITE_OK;
}

int limit_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1024);
  sqlite3_progress_handler(
      db, 500, [](void*) { return progressTicks.fetch_add(1) >= kMaxTicks ? 1 : 0; }, nullptr);
  sqlite3_exec(db, "PRAGMA max_page_count = 64; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(db, deny_escapes, nullptr);
  return SQLITE_OK;
}

}  // namespace

// Every connection the plugin closes must have finalized all its statements:
// sqlite3_close_v2 would otherwise keep the connection alive as a zombie for
// as long as a statement lives, which, once lost, is forever.
extern "C" int sqlite3_close_v2(sqlite3* db) {
  using Close = int (*)(sqlite3*);
  static const auto real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "sqlite3_close_v2"));
  if (db != nullptr) {
    if (sqlite3_stmt* open = sqlite3_next_stmt(db, nullptr)) {
      const char* sql = sqlite3_sql(open);
      FUZZ_CHECK(false && "no statement left unfinalized at close", sql != nullptr ? sql : "");
    }
  }
  return real(db);
}

namespace {

// Refusal texts of execute and select ("*": any text).
constexpr std::string_view kRefusals[] = {
    "error returned from database: (code: *) *",     "unsupported SQL parameter format: *",
    "query text contains a NUL character",           "invalid args `values` for command `execute`: *",
    "invalid args `values` for command `select`: *",
};

bool known_refusal(std::string_view text) {
  for (std::string_view form : kRefusals)
    if (fuzz::glob_match(form, text)) return true;
  return false;
}

struct World {
  okno::TaskRuntime runtime{1};
  okno::PluginHost host;
  std::unique_ptr<okno::Plugin> sql = okno::plugins::make_sql_plugin();
  fs::path dir;
  fs::path file;
  std::string key;
  std::uint64_t inputs = 0;

  World() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&limit_connection));
    sqlite3_hard_heap_limit64(64 << 20);
    dir = fuzz::make_sandbox_home() / ".local" / "share" / "org.tikora.app";
    fs::create_directories(dir);
    host.runtime = &runtime;
    host.identifier = "org.tikora.app";
    FUZZ_CHECK(sql->setup(host).ok(), "sql setup");
  }
  ~World() { sql->on_exit(); }

  okno::CommandAnswer call(const char* command, okno::Json args, const std::string& what) {
    okno::CommandCall c;
    c.fullName = std::string("plugin:sql|") + command;
    c.plugin = "sql";
    c.command = command;
    c.body.json = std::move(args);
    std::mutex mu;
    std::condition_variable cv;
    int answers = 0;
    okno::CommandAnswer answer;
    progressTicks = 0;
    sql->invoke(std::move(c), [&](okno::CommandAnswer a) {
      std::lock_guard lock(mu);
      if (++answers == 1) answer = std::move(a);
      cv.notify_all();
    });
    // Statements answer from their connection's thread, loads from a worker:
    // wait for the answer, then for the workers to drain, so that a second
    // answer queued behind the first would be seen.
    std::unique_lock lock(mu);
    FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers > 0; }),
               what + ": " + command + " never answered");
    bool drained = false;
    runtime.spawn([&] {
      std::lock_guard inner(mu);
      drained = true;
      cv.notify_all();
    });
    FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(30), [&] { return drained; }), what + ": worker stuck");
    FUZZ_CHECK(answers == 1, what + ": " + command + " answered " + std::to_string(answers) + " times");
    return answer;
  }

  void fresh() {
    if (!key.empty()) {
      call("close", {{"db", key}}, "close");
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
    }
    file = dir / ("timer-" + std::to_string(++inputs) + ".db");
    key = "sqlite:" + file.string();
    auto loaded = call("load", {{"db", key}}, "load");
    FUZZ_CHECK(!loaded.refused() && loaded.json == key, loaded.refusal);
    auto schema =
        call("execute",
             {{"db", key},
              {"query",
               "CREATE TABLE timer (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
               "pomodoro_time INTEGER NOT NULL, break_time INTEGER NOT NULL, "
               "break_long_time INTEGER NOT NULL, count_pomodoro INTEGER NOT NULL);"
               "INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) "
               "VALUES ('Работа', 25, 5, 15, 4), ('Учёба', 50, 10, 30, 2)"},
              {"values", okno::Json::array()}},
             "schema");
    FUZZ_CHECK(!schema.refused(), schema.refusal);
  }
};

void check_answer(const okno::CommandAnswer& a, bool select, const std::string& what) {
  if (a.refused()) {
    FUZZ_CHECK(fuzz::valid_utf8(a.refusal), what + " -> " + fuzz::printable(a.refusal));
    FUZZ_CHECK(known_refusal(a.refusal), what + " -> " + fuzz::printable(a.refusal));
    return;
  }
  FUZZ_CHECK(a.kind == okno::CommandAnswer::Kind::Json, what);
  try {
    (void)a.json.dump();  // strict: every text valid UTF-8
  } catch (const std::exception& e) {
    FUZZ_CHECK(false && "answer is JSON text", what + " -> " + e.what());
  }
  FUZZ_CHECK(a.json.is_array(), what);
  if (!select) {
    FUZZ_CHECK(a.json.size() == 2 && a.json[0].is_number_integer() && a.json[1].is_number_integer(),
               what + " -> " + a.json.dump());
    return;
  }
  for (const auto& row : a.json) {
    FUZZ_CHECK(row.is_object(), what);
    for (const auto& [name, v] : row.items()) {
      if (v.is_array()) {
        for (const auto& b : v) FUZZ_CHECK(b.is_number_unsigned() && b.get<unsigned>() <= 255, what);
      } else {
        FUZZ_CHECK(v.is_null() || v.is_number() || v.is_string(), what);
      }
    }
  }
}

// What "SELECT ?" gives back for a bound value.
okno::Json bound(const okno::Json& v) {
  if (v.is_null() || v.is_string()) return v;
  if (v.is_number()) return okno::Json(v.get<double>());
  return okno::Json(v.dump());
}

void probe(World& w, const okno::Json& values, const std::string& what) {
  std::string query = "SELECT 0 AS start";
  const std::size_t n = std::min<std::size_t>(values.size(), 40);
  for (std::size_t i = 0; i < n; ++i) query += ", ? AS c" + std::to_string(i);
  auto a = w.call("select", {{"db", w.key}, {"query", query}, {"values", values}}, what);
  if (a.refused()) {  // only a value longer than the connection's limit
    FUZZ_CHECK(a.refusal.find("(code: 18)") != std::string::npos, what + " -> " + a.refusal);
    return;
  }
  FUZZ_CHECK(a.json.is_array() && a.json.size() == 1, what + " -> " + a.json.dump());
  const okno::Json& row = a.json[0];
  for (std::size_t i = 0; i < n; ++i) {
    const okno::Json expected = bound(values[i]);
    const okno::Json& got = row["c" + std::to_string(i)];
    FUZZ_CHECK(got == expected, what + ": value " + std::to_string(i) + " " + values[i].dump() +
                                    " came back as " + got.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string what = fuzz::printable(in);
  const auto nl = in.find('\n');
  const std::string_view first = in.substr(0, nl);
  const std::string query(nl == std::string_view::npos ? in : in.substr(nl + 1));
  // The bridge refuses JSON nested deeper than 512 levels before any plugin.
  okno::Json values =
      okno::json_nesting_depth(first) > 512 ? okno::Json::array() : okno::Json::parse(first, nullptr, false);
  if (values.is_discarded()) values = okno::Json::array();

  world.fresh();
  for (const bool select : {false, true}) {
    const auto a = world.call(select ? "select" : "execute",
                              {{"db", world.key}, {"query", query}, {"values", values}}, what);
    check_answer(a, select, what);
  }
  if (values.is_array()) probe(world, values, what);
  return 0;
}
