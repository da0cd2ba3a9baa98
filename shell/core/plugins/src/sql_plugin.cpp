// The "sql" command set: load, execute, select, close over SQLite pools kept
// by their unchanged "sqlite:" URL.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "args.hpp"
#include "okno/basedir.hpp"
#include "okno/plugins.hpp"
#include "okno/text.hpp"
#include "plugin_base.hpp"
#include "plugin_support.hpp"
#include "sql_pool.hpp"
#include "sql_statements.hpp"

namespace okno {
namespace {

namespace fs = std::filesystem;
using plugins::Args;
using plugins::PluginBase;
using plugins::Pool;
using plugins::Refusal;

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The registry of loaded databases. Shared with running tasks, so it
// outlives the plugin object if a task is still running at exit.
class Registry {
 public:
  // Keeps pool under key; returns the pool it replaces, if any.
  std::shared_ptr<Pool> put(const std::string& key, std::shared_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    auto& slot = pools_[key];
    std::swap(slot, pool);
    return pool;
  }
  std::shared_ptr<Pool> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = pools_.find(key);
    return it == pools_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Pool>> all() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Pool>> out;
    for (auto& [key, pool] : pools_) out.push_back(pool);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
};

std::shared_ptr<Pool> loaded(Registry& registry, const std::string& db) {
  auto pool = registry.get(db);
  if (!pool) throw Refusal{"database " + db + " not loaded"};
  return pool;
}

// Creates a missing database file in write-ahead-log mode. SQLite creates
// the file, never its directory.
void create_database(const std::string& filename) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, DbDeleter> db(raw);
  if (db) sqlite3_extended_result_codes(db.get(), 1);
  if (rc != SQLITE_OK) throw Refusal{plugins::database_error(db.get())};
  // Another load (of this process or another one) may be creating or
  // using the same new file at this moment. Switching the journal mode can
  // report SQLITE_BUSY without calling the busy handler, so it is retried
  // for as long as any other lock is waited for.
  sqlite3_busy_timeout(db.get(), plugins::kBusyTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(plugins::kBusyTimeoutMs);
  for (;;) {
    const int mode_rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (mode_rc == SQLITE_OK) return;
    if ((mode_rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      throw Refusal{plugins::database_error(db.get())};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Json load(Registry& registry, PluginHost& host, const Args& args) {
  const std::string db = args.required_string("db");
  const auto colon = db.find(':');
  if (colon == std::string::npos || db.compare(0, colon, "sqlite") != 0)
    throw Refusal{"invalid connection url: " + db};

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
  const std::string filename = percent_decode(rest.substr(0, question));
  if (!is_valid_utf8(filename) || filename.find('\0') != std::string::npos)
    throw Refusal{"invalid connection url: " + db};

  if (!fs::exists(fs::path(filename), ec)) create_database(filename);

  auto pool = Pool::create(plugins::OpenSpec{filename, SQLITE_OPEN_READWRITE});
  try {
    pool->acquire();  // a file that cannot be opened fails the load
  } catch (...) {
    pool->close();
    throw;
  }
  // The replaced pool closes once the statements still running on it are
  // done (its last holder lets it go); new calls get the new pool.
  registry.put(db, std::move(pool));
  return Json(db);
}

Json run_statements(Registry& registry, const Args& args, bool select) {
  const std::string db = args.required_string("db");
  const std::string query = args.required_string("query");
  const Json& values = args.required_array("values");
  auto pool = loaded(registry, db);
  auto lease = pool->acquire();
  Json answer;
  lease.connection().run([&](sqlite3* handle) {
    if (select) {
      answer = plugins::select_rows(handle, query, values);
    } else {
      const auto r = plugins::execute_statements(handle, query, values);
      answer = Json::array({r.rows_affected, r.last_insert_id});
    }
  });
  return answer;
}

Json close(Registry& registry, const Args& args) {
  if (auto db = args.optional_string("db")) {
    loaded(registry, *db)->close();
  } else {
    for (auto& pool : registry.all()) pool->close();
  }
  return Json(true);
}

// A handler of the registry's commands: fn(registry, args) gives the JSON answer.
template <class Fn>
PluginBase::Handler on_registry(std::shared_ptr<Registry> registry, Fn fn) {
  return [registry = std::move(registry), fn](PluginHost& host, const CommandCall& call) {
    return CommandAnswer::ok(fn(*registry, host, Args(call)));
  };
}

class SqlPlugin final : public PluginBase {
 public:
  SqlPlugin() : SqlPlugin(std::make_shared<Registry>()) {}

  void on_exit() override {
    for (auto& pool : registry_->all()) pool->close();
  }

 private:
  explicit SqlPlugin(std::shared_ptr<Registry> registry)
      : PluginBase("sql",
                   {{"load", Runs::OnWorker, on_registry(registry, &load)},
                    {"execute", Runs::OnWorker,
                     on_registry(registry, [](Registry& r, PluginHost&, const Args& a) { return run_statements(r, a, false); })},
                    {"select", Runs::OnWorker,
                     on_registry(registry, [](Registry& r, PluginHost&, const Args& a) { return run_statements(r, a, true); })},
                    {"close", Runs::OnWorker,
                     on_registry(registry, [](Registry& r, PluginHost&, const Args& a) { return close(r, a); })}}),
        registry_(std::move(registry)) {}

  std::shared_ptr<Registry> registry_;
};

}  // namespace

std::unique_ptr<Plugin> make_sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace okno
