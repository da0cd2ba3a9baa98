// The "sql" command set: load, execute, select, close over SQLite pools kept
// by their unchanged "sqlite:" URL.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/plugin_base.hpp"
#include "common/plugin_support.hpp"
#include "okno/basedir.hpp"
#include "okno/mutex.hpp"
#include "okno/plugins.hpp"
#include "okno/task_runtime.hpp"
#include "okno/text.hpp"
#include "sql/file_guard.hpp"
#include "sql/pool.hpp"
#include "sql/statements.hpp"

namespace okno::plugins {
namespace {

namespace fs = std::filesystem;

struct DbDeleter {
  void operator()(sqlite3* db) const { close_guarded(db); }
};

// At most this many databases hold connections at once (loaded under their
// keys, or replaced and still finishing statements), so that a page cannot
// exhaust the process's threads and descriptors. Past it a load first closes
// the connections of databases that are idle (they reopen when next used),
// and is refused only when that frees nothing.
constexpr std::size_t kMaxOpenDatabases = 32;

std::string too_many_databases_text() {
  return "too many open databases: at most " + std::to_string(kMaxOpenDatabases) + " may be loaded at once";
}

// The registry of loaded databases. Shared with running calls, so it
// outlives the plugin object if a call is still running at exit.
class Registry {
 public:
  // Keeps pool under key. The pool it replaces keeps serving the calls that
  // already reached it and closes once they are done. Fails for a new key
  // when kMaxOpenDatabases are open.
  Result<void> put(const std::string& key, std::shared_ptr<Pool> pool) OKNO_EXCLUDES(mu_) {
    std::shared_ptr<Pool> replaced;
    {
      MutexLock lock(mu_);
      if (auto room = make_room_locked(key, pool.get()); !room.ok()) return room;
      auto& slot = pools_[key];
      replaced = std::exchange(slot, std::move(pool));
      if (replaced) replaced_.push_back(replaced);
    }
    if (replaced) replaced->mark_replaced();
    return {};
  }
  // Fails for a load that could not be kept.
  Result<void> check_room(const std::string& key) OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return make_room_locked(key, nullptr);
  }
  std::shared_ptr<Pool> get(const std::string& key) OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = pools_.find(key);
    return it == pools_.end() ? nullptr : it->second;
  }
  // The pools kept under keys.
  std::vector<std::shared_ptr<Pool>> all() OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::shared_ptr<Pool>> out;
    out.reserve(pools_.size());
    for (auto& [key, pool] : pools_) out.push_back(pool);
    return out;
  }
  // Those and the replaced ones still finishing.
  std::vector<std::shared_ptr<Pool>> all_with_replaced() OKNO_EXCLUDES(mu_) {
    auto out = all();
    MutexLock lock(mu_);
    out.insert(out.end(), replaced_.begin(), replaced_.end());
    return out;
  }

 private:
  void prune_locked() OKNO_REQUIRES(mu_) {
    std::erase_if(replaced_, [](const std::shared_ptr<Pool>& p) { return p->thread_count() == 0; });
  }
  // Databases in use besides key's own and the one being loaded.
  std::size_t in_use_locked(const std::string& key, Pool* loading) OKNO_REQUIRES(mu_) {
    std::size_t n = replaced_.size();
    for (auto& [k, pool] : pools_) n += (k != key && pool.get() != loading && pool->in_use()) ? 1 : 0;
    return n;
  }
  Result<void> make_room_locked(const std::string& key, Pool* loading) OKNO_REQUIRES(mu_) {
    prune_locked();
    if (in_use_locked(key, loading) < kMaxOpenDatabases) return {};
    for (auto& [k, pool] : pools_)
      if (k != key) pool->close_idle_connections();
    if (in_use_locked(key, loading) >= kMaxOpenDatabases) return Failure{too_many_databases_text()};
    return {};
  }

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_ OKNO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Pool>> replaced_ OKNO_GUARDED_BY(mu_);
};

std::shared_ptr<Pool> loaded(Registry& registry, const std::string& db) {
  auto pool = registry.get(db);
  if (!pool) throw Refusal{"database " + db + " not loaded"};
  return pool;
}

// The first column of the first row of sql, or nullopt on an error.
std::optional<std::string> first_value(sqlite3* db, const char* sql) {
  std::optional<std::string> value;
  auto take = [](void* out, int, char** values, char**) {
    auto& v = *static_cast<std::optional<std::string>*>(out);
    if (!v) v = values[0] != nullptr ? values[0] : "";
    return 0;
  };
  if (sqlite3_exec(db, sql, take, &value, nullptr) != SQLITE_OK) return std::nullopt;
  return value;
}

// Creates the file when missing and switches it to write-ahead-log mode when
// it has no schema yet: new, empty, or left by a start killed right after
// the file appeared. What counts is what SQLite reports once it has read
// the file, so that a hot journal left by such a kill has been rolled back
// first (the header on disk may already say WAL for a switch it undoes).
// A file with a schema keeps its mode; a file that is no database, or that
// cannot be read now, is left as it is for the pool to report. SQLite
// creates the file, never its directory.
//
// Through SQLite, not a descriptor of our own: closing any descriptor of a
// file drops every lock the process holds on it, and connections of this
// process may have it open; SQLite keeps its descriptor until they have let
// go.
void switch_new_file_to_wal(const std::string& filename) {
  struct stat st {};
  const bool exists = ::stat(filename.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return;
  if (exists && !S_ISREG(st.st_mode)) return;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, DbDeleter> db(raw);
  if (db) sqlite3_extended_result_codes(db.get(), 1);
  if (rc != SQLITE_OK) {
    if (exists) return;
    throw Refusal{database_error(db.get())};
  }
  if (auto refused = register_open(db.get())) throw Refusal{*refused};
  // Another load (of this process or another one) may be creating or
  // using the same new file at this moment. Switching the journal mode can
  // report SQLITE_BUSY without calling the busy handler, so it is retried
  // for as long as any other lock is waited for.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    // The read rolls back a hot journal; only then does the mode tell.
    const auto tables = first_value(db.get(), "SELECT count(*) FROM sqlite_master");
    if (!tables || *tables != "0") return;
    if (first_value(db.get(), "PRAGMA journal_mode") == "wal") return;
    const int mode_rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (mode_rc == SQLITE_OK) return;
    if ((mode_rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      throw Refusal{database_error(db.get())};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first steps of a load: the connection text, the configuration
// directory, the file name. Blocking file work: runs on a worker.
std::string file_to_load(Registry& registry, const PluginHost& host, const std::string& db) {
  const auto colon = db.find(':');
  if (colon == std::string::npos || db.compare(0, colon, "sqlite") != 0)
    throw Refusal{"invalid connection url: " + db};
  if (auto room = registry.check_room(db); !room.ok()) throw Refusal{room.error()};

  // The configuration directory is made on every load, whatever the file.
  const auto config = resolve_base_dir(BaseDir::AppConfig, host.identifier);
  if (!config) throw Refusal{"unable to resolve the application configuration directory"};
  std::error_code ec;
  fs::create_directories(*config, ec);
  if (ec) throw Refusal{"failed to create directory " + config->string() + ": " + ec.message()};

  // An absolute path replaces the directory; a relative one lands inside it.
  const std::string connection = "sqlite:" + (*config / fs::path(db.substr(colon + 1))).string();
  std::string_view rest(connection);
  rest.remove_prefix(rest.rfind("sqlite://", 0) == 0 ? 9 : 7);
  const auto question = rest.find('?');
  if (question != std::string_view::npos && question + 1 < rest.size())
    throw Refusal{"unsupported connection options in url: " + db};
  std::string filename = percent_decode(rest.substr(0, question));
  if (!is_valid_utf8(filename) || filename.find('\0') != std::string::npos)
    throw Refusal{"invalid connection url: " + db};
  return filename;
}

// Opens the pool and takes one connection from it, so that a file that
// cannot be opened fails the load; then keeps the pool under db. Answers from
// the new connection's thread.
void finish_load(const std::shared_ptr<Registry>& registry, const std::string& db,
                 const std::string& filename, const Responder& respond) {
  auto pool = Pool::create(OpenParams{filename, SQLITE_OPEN_READWRITE});
  pool->acquire([registry, pool, db, respond](Result<Pool::Lease> lease) {
    if (!lease.ok()) {
      pool->close();
      respond(CommandAnswer::refuse(to_valid_utf8(lease.error())));
      return;
    }
    lease->reset();
    if (auto kept = registry->put(db, pool); !kept.ok()) {
      pool->close();
      respond(CommandAnswer::refuse(kept.error()));
      return;
    }
    respond(CommandAnswer::ok(Json(db)));
  });
}

// A load. A path whose file was replaced while the program had it open is
// refused at once (sql/file_guard.hpp); otherwise the file is switched to
// write-ahead-log mode when new, and the pool opened.
void load(const std::shared_ptr<Registry>& registry, PluginHost& host, const std::string& db,
          const Responder& respond) {
  const std::string filename = file_to_load(*registry, host, db);
  if (auto path = resolved_path(filename))
    if (auto refused = refused_path(*path)) throw Refusal{*refused};
  switch_new_file_to_wal(filename);
  finish_load(registry, db, filename, respond);
}

// A statement call: takes a connection (waiting in the pool when all are
// taken), runs the text on the connection's thread, gives the connection
// back and answers from there. Nothing waits on the calling thread.
void run_statements(Registry& registry, const Args& args, bool select, Responder respond) {
  std::string db = args.required_string("db");
  std::string query = args.required_string("query");
  Json values = args.required_array("values");
  auto pool = loaded(registry, db);
  pool->acquire([query = std::move(query), values = std::move(values), select,
                 respond = std::move(respond)](Result<Pool::Lease> lease) mutable {
    if (!lease.ok()) {
      respond(CommandAnswer::refuse(to_valid_utf8(lease.error())));
      return;
    }
    auto held = std::make_shared<Pool::Lease>(std::move(lease).value());
    held->connection().post([held, query = std::move(query), values = std::move(values), select,
                             respond = std::move(respond)](sqlite3* handle) {
      // The file is checked before and after: a statement on a file that
      // has been renamed over (or removed) is refused, also when the rename
      // came while it ran, whatever it did to the old file.
      CommandAnswer answer = answer_of([&] {
        if (auto refused = check_file(handle)) throw Refusal{*refused};
        CommandAnswer done = [&] {
          if (select) return CommandAnswer::ok(select_rows(handle, query, values));
          const auto r = execute_statements(handle, query, values);
          return CommandAnswer::ok(Json::array({r.rows_affected, r.last_insert_id}));
        }();
        if (auto refused = check_file(handle)) throw Refusal{*refused};
        return done;
      });
      // Back in the pool before the page hears of it, so that its next call
      // finds the connection idle.
      held->reset();
      respond(std::move(answer));
    });
  });
}

// Answers once every pool named has closed all of its connections.
void close(Registry& registry, const Args& args, Responder respond) {
  std::vector<std::shared_ptr<Pool>> pools;
  if (auto db = args.optional_string("db")) {
    pools.push_back(loaded(registry, *db));
  } else {
    pools = registry.all();
  }
  struct Countdown {
    Countdown(std::size_t n, Responder r) : left(n), respond(std::move(r)) {}
    std::atomic<std::size_t> left;
    Responder respond;
  };
  auto countdown = std::make_shared<Countdown>(pools.size() + 1, std::move(respond));
  auto one_done = [countdown] {
    if (countdown->left.fetch_sub(1) == 1) countdown->respond(CommandAnswer::ok(Json(true)));
  };
  for (auto& pool : pools) pool->close(one_done);
  one_done();
}

// Exit (the window is already off the screen): statements still running
// get a grace period to finish, so that a write started just before the
// close is stored; then they are interrupted, and the wait ends in bounded
// time whatever they do.
constexpr auto kExitGrace = std::chrono::seconds(10);
constexpr auto kExitInterruptFor = std::chrono::seconds(2);

void close_for_exit(Registry& registry) {
  const auto pools = registry.all_with_replaced();
  for (auto& pool : pools) pool->close();
  const auto grace = std::chrono::steady_clock::now() + kExitGrace;
  bool all_closed = true;
  for (auto& pool : pools) all_closed = pool->wait_closed_until(grace) && all_closed;
  const auto bound = grace + kExitInterruptFor;
  while (!all_closed && std::chrono::steady_clock::now() < bound) {
    // Repeated: an interrupt reaches only the statement running at that
    // moment, and a text may hold more.
    all_closed = true;
    for (auto& pool : pools) {
      pool->interrupt();
      all_closed =
          pool->wait_closed_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) &&
          all_closed;
    }
  }
  // Connections still emptying the log of a replaced file into it.
  wait_parked_until(bound);
}

class SqlPlugin final : public PluginBase {
 public:
  SqlPlugin() : SqlPlugin(std::make_shared<Registry>()) {}

  void on_exit() override { close_for_exit(*registry_); }

 private:
  // A load's file work blocks, so it runs on a worker; its pool answers from
  // the new connection's thread. Statement and close calls are decided on
  // the calling (main) thread and answer from the connections' own threads.
  explicit SqlPlugin(std::shared_ptr<Registry> registry)
      : PluginBase("sql", {{"load", Runs::OnWorker,
                            [registry](PluginHost& host, const CommandCall& call, const Responder& respond) {
                              load(registry, host, Args(call).required_string("db"), respond);
                            }},
                           {"execute", Runs::Inline,
                            [registry](PluginHost&, const CommandCall& call, Responder respond) {
                              run_statements(*registry, Args(call), false, std::move(respond));
                            }},
                           {"select", Runs::Inline,
                            [registry](PluginHost&, const CommandCall& call, Responder respond) {
                              run_statements(*registry, Args(call), true, std::move(respond));
                            }},
                           {"close", Runs::Inline,
                            [registry](PluginHost&, const CommandCall& call, Responder respond) {
                              close(*registry, Args(call), std::move(respond));
                            }}}),
        registry_(std::move(registry)) {}

  std::shared_ptr<Registry> registry_;
};

}  // namespace

std::unique_ptr<Plugin> make_sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace okno::plugins
