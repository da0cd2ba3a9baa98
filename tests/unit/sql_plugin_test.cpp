#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/plugin_support.hpp"
#include "okno/plugins.hpp"
#include "plugin_test_support.hpp"
#include "sql/pool.hpp"

namespace {

namespace fs = std::filesystem;
using okno::Json;
using plugin_test::args;
using plugin_test::call;
using plugin_test::refusal;
using plugin_test::value;

class SqlPlugin : public ::testing::Test {
 protected:
  SqlPlugin() {
    host_.runtime = &runtime_;
    host_.identifier = plugin_test::kIdentifier;
    EXPECT_TRUE(plugin_->setup(host_).ok());
    fs::create_directories(home_.app_local_data());
  }
  ~SqlPlugin() override { plugin_->on_exit(); }

  std::string url(const std::string& file = "timer.db") const {
    return "sqlite:" + (home_.app_local_data() / file).string();
  }
  okno::CommandAnswer sql(const std::string& command, Json a) {
    return call(*plugin_, command, args(std::move(a)));
  }
  Json load(const std::string& db) { return value(sql("load", {{"db", db}})); }
  Json execute(const std::string& query, Json values = Json::array()) {
    return value(sql("execute", {{"db", db_}, {"query", query}, {"values", std::move(values)}}));
  }
  Json select(const std::string& query, Json values = Json::array()) {
    return value(sql("select", {{"db", db_}, {"query", query}, {"values", std::move(values)}}));
  }
  std::string execute_refusal(const std::string& query, Json values = Json::array()) {
    return refusal(sql("execute", {{"db", db_}, {"query", query}, {"values", std::move(values)}}));
  }
  void open_timer_table() {
    db_ = url();
    ASSERT_EQ(load(db_), db_);
    execute(
        "\n  PRAGMA foreign_keys=ON;\n  CREATE TABLE IF NOT EXISTS timer (\n    title VARCHAR(200) NOT NULL,\n"
        "    pomodoro_time INTEGER NOT NULL,\n    id INTEGER NOT NULL,\n    PRIMARY KEY (id)\n  );");
  }

  plugin_test::TempHome home_;
  okno::TaskRuntime runtime_{8};
  okno::PluginHost host_;
  std::unique_ptr<okno::Plugin> plugin_ = okno::plugins::make_sql_plugin();
  std::string db_;
};

// The first column of the first row of query on the file, as text.
std::string text_of(const fs::path& file, const char* query) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string text;
  sqlite3_exec(
      db, query,
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0] ? v[0] : "";
        return 0;
      },
      &text, nullptr);
  sqlite3_close(db);
  return text;
}

sqlite3* open_other(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void exec_ok(sqlite3* db, const char* sql) {
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

std::string journal_mode(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  std::string mode =
      sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

// Calls answered later, from whichever thread answers them.
class PendingCalls {
 public:
  void start(okno::Plugin& plugin, const std::string& command, Json a) {
    okno::CommandCall c;
    c.plugin = "sql";
    c.command = command;
    c.fullName = "plugin:sql|" + command;
    c.body.json = std::move(a);
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    plugin.invoke(std::move(c), [this](okno::CommandAnswer answer) {
      std::lock_guard lock(mu_);
      answers_.push_back(answer.refused() ? answer.refusal : answer.json.dump());
      cv_.notify_all();
    });
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  std::vector<std::string> wait_all() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() == started_; }));
    return answers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t started_ = 0;
  std::vector<std::string> answers_;
};

TEST_F(SqlPlugin, LoadRefusesUrlsOfOtherSchemesBeforeTouchingTheDisk) {
  for (const std::string db : {"timer.db", "", "mysql://localhost/timer", "SQLite:/tmp/x.db", "sqlite"})
    EXPECT_EQ(refusal(sql("load", {{"db", db}})), "invalid connection url: " + db);
  EXPECT_FALSE(fs::exists(home_.app_config()));
}

TEST_F(SqlPlugin, LoadCreatesTheConfigDirectoryAndAWalFileAndAnswersTheUrl) {
  const std::string db = url();
  EXPECT_EQ(load(db), db);
  EXPECT_TRUE(fs::is_directory(home_.app_config()));
  EXPECT_EQ(journal_mode(home_.app_local_data() / "timer.db"), "wal");
  // A second load of the same key answers the same text and replaces the pool.
  EXPECT_EQ(load(db), db);
  db_ = db;
  EXPECT_EQ(select("SELECT 1 AS one"), Json::parse(R"([{"one":1}])"));
}

// A start killed right after the file appeared leaves it empty or without a
// schema: the next load still switches it to write-ahead-log mode. A file
// that holds a schema keeps the mode it has.
TEST_F(SqlPlugin, LoadSwitchesToWalEveryFileWithoutASchemaYet) {
  struct Case {
    const char* name;
    const char* setup;  // SQL run on the file first; nullptr: leave it missing; "": empty file
    const char* mode;
  } cases[] = {
      {"missing.db", nullptr, "wal"},
      {"empty.db", "", "wal"},
      {"header-only.db", "PRAGMA user_version = 0; VACUUM", "wal"},
      {"with-schema.db", "CREATE TABLE t (x)", "delete"},
  };
  for (const auto& c : cases) {
    const auto file = home_.app_local_data() / c.name;
    if (c.setup != nullptr) {
      std::ofstream(file).flush();
      if (*c.setup != '\0') {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, c.setup, nullptr, nullptr, nullptr);
        sqlite3_close(db);
      }
    }
    EXPECT_EQ(load(url(c.name)), url(c.name)) << c.name;
    EXPECT_EQ(journal_mode(file), c.mode) << c.name;
  }
}

// A VFS that leaves every "-journal" file where SQLite deletes it: a file
// switched to write-ahead-log mode through it looks like a start killed
// while it switched a new file (the header says WAL, a hot journal beside
// it would roll the file back to empty).
sqlite3_vfs* journal_keeping_vfs() {
  static sqlite3_vfs* const real = sqlite3_vfs_find(nullptr);
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *real;
    v.zName = "test-keeps-journals";
    v.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
      const std::string_view n(name);
      if (n.size() > 8 && n.substr(n.size() - 8) == "-journal") return SQLITE_OK;
      return real->xDelete(real, name, sync);
    };
    sqlite3_vfs_register(&v, 0);
    return v;
  }();
  return &vfs;
}

void kill_during_wal_switch(const fs::path& file) {
  std::ofstream(file).flush();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, journal_keeping_vfs()->zName);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // As the kill left it: one page whose header says WAL, a hot journal.
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  ASSERT_EQ(fs::file_size(file), 4096u);
  ASSERT_EQ(header[18], 2);
  ASSERT_GT(fs::file_size(file.string() + "-journal"), 0u);
}

// The switch is decided from what SQLite finds once any hot journal is
// rolled back, not from the header as it lies on the disk.
TEST_F(SqlPlugin, LoadSwitchesToWalAFileWhoseWalSwitchWasKilled) {
  const auto file = home_.app_local_data() / "killed.db";
  ASSERT_NO_FATAL_FAILURE(kill_during_wal_switch(file));
  db_ = url("killed.db");
  ASSERT_EQ(load(db_), db_);
  execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  EXPECT_EQ(select("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"wal"}])"));
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));
  plugin_->on_exit();
  EXPECT_EQ(journal_mode(file), "wal");
  EXPECT_EQ(text_of(file, "SELECT x FROM t"), "1");
}

TEST_F(SqlPlugin, LoadFormsTheFilePathFromTheConfigDirectory) {
  EXPECT_EQ(load("sqlite:relative.db"), "sqlite:relative.db");
  EXPECT_TRUE(fs::exists(home_.app_config() / "relative.db"));
  const std::string encoded = "sqlite:" + home_.app_local_data().string() + "/my%20timer%C3%A9.db";
  EXPECT_EQ(load(encoded), encoded);
  EXPECT_TRUE(fs::exists(home_.app_local_data() / "my timer\xC3\xA9.db"));
  EXPECT_EQ(refusal(sql("load", {{"db", "sqlite:/tmp/bad%FF.db"}})),
            "invalid connection url: sqlite:/tmp/bad%FF.db");
  EXPECT_EQ(refusal(sql("load", {{"db", "sqlite:/tmp/nul%00.db"}})),
            "invalid connection url: sqlite:/tmp/nul%00.db");
  EXPECT_EQ(refusal(sql("load", {{"db", "sqlite:x.db?mode=ro"}})),
            "unsupported connection options in url: sqlite:x.db?mode=ro");
}

TEST_F(SqlPlugin, LoadInAMissingDirectoryFailsAfterMakingTheConfigDirectory) {
  const std::string db = "sqlite:" + (home_.root() / "missing" / "timer.db").string();
  EXPECT_EQ(refusal(sql("load", {{"db", db}})),
            "error returned from database: (code: 14) unable to open database file");
  EXPECT_TRUE(fs::is_directory(home_.app_config()));
  EXPECT_FALSE(fs::exists(home_.root() / "missing"));
  EXPECT_EQ(refusal(sql("execute", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}})),
            "database " + db + " not loaded");
}

TEST_F(SqlPlugin, CallsBeforeLoadAreRefused) {
  const std::string db = url();
  const std::string expected = "database " + db + " not loaded";
  EXPECT_EQ(refusal(sql("execute", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}})),
            expected);
  EXPECT_EQ(refusal(sql("select", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}})), expected);
  EXPECT_EQ(refusal(sql("close", {{"db", db}})), expected);
  EXPECT_EQ(value(sql("close", Json::object())), true);
}

TEST_F(SqlPlugin, NumbersBindAsRealAndReadBackByStorageClass) {
  open_timer_table();
  EXPECT_EQ(execute("INSERT INTO timer (title, pomodoro_time) VALUES (?, ?)", {"a", 25}),
            Json::array({1, 1}));
  EXPECT_EQ(execute("INSERT INTO timer (title, pomodoro_time) VALUES (?, ?)", {"b", 25.5}),
            Json::array({1, 2}));
  EXPECT_EQ(execute("INSERT INTO timer (title, pomodoro_time) VALUES ('c', 'text')"), Json::array({1, 3}));

  const Json rows = select("SELECT * FROM timer ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]["pomodoro_time"].is_number_integer());
  EXPECT_EQ(rows[0]["pomodoro_time"].get<std::int64_t>(), 25);
  EXPECT_TRUE(rows[1]["pomodoro_time"].is_number_float());
  EXPECT_EQ(rows[1]["pomodoro_time"].get<double>(), 25.5);
  EXPECT_EQ(rows[2]["pomodoro_time"], "text");  // an INTEGER column holding a text answers the text

  // NaN arrives as null and finds no row; a whole float matches the integer id.
  EXPECT_EQ(select("SELECT * FROM timer WHERE id = ?", {nullptr}), Json::array());
  EXPECT_EQ(select("SELECT title FROM timer WHERE id = ?", {1.0}), Json::parse(R"([{"title":"a"}])"));
  EXPECT_EQ(select("SELECT typeof(?) AS a, typeof(?) AS b", {5, "5"}),
            Json::parse(R"([{"a":"real","b":"text"}])"));
  EXPECT_EQ(select("SELECT ? AS t, ? AS f, ? AS list, ? AS map",
                   Json::parse(R"([true, false, [1,"x"], {"k":1.5}])")),
            Json::parse(R"([{"t":"true","f":"false","list":"[1,\"x\"]","map":"{\"k\":1.5}"}])"));
}

TEST_F(SqlPlugin, RowsKeepColumnOrderAliasesAndBlobs) {
  open_timer_table();
  execute("INSERT INTO timer (title, pomodoro_time) VALUES ('x', 5)");
  const Json rows =
      select("SELECT pomodoro_time, id, title, x'00ff10' AS raw, NULL AS empty, 0.5 AS half FROM timer");
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pomodoro_time", "id", "title", "raw", "empty", "half"}));
  EXPECT_EQ(rows[0]["raw"], Json::array({0, 255, 16}));
  EXPECT_TRUE(rows[0]["empty"].is_null());
  EXPECT_EQ(select("SELECT COUNT(*) as cnt FROM timer"), Json::parse(R"([{"cnt":1}])"));
  // Text that is not UTF-8 still answers (with U+FFFD in place of the bad byte).
  EXPECT_EQ(select("SELECT CAST(x'61ff' AS TEXT) AS t"), Json::parse(R"([{"t":"a\uFFFD"}])"));
}

struct PlaceholderCase {
  const char* query;
  const char* values;
  const char* rows;
};

TEST_F(SqlPlugin, ValuesBindAcrossAllStatementsOfTheText) {
  db_ = url();
  load(db_);
  const PlaceholderCase cases[] = {
      {"SELECT ? AS a, ? AS b", R"(["x","y"])", R"([{"a":"x","b":"y"}])"},
      {"SELECT ? AS a, ? AS b", R"(["x"])", R"([{"a":"x","b":null}])"},
      {"SELECT ? AS a", R"(["x","y","z"])", R"([{"a":"x"}])"},
      {"SELECT ?2 AS a, ?1 AS b, ?2 AS c", R"(["x","y"])", R"([{"a":"y","b":"x","c":"y"}])"},
      {"SELECT $2 AS a, $1 AS b", R"(["x","y"])", R"([{"a":"y","b":"x"}])"},
      {"SELECT ?3 AS a, ? AS b", R"(["x","y","z"])", R"([{"a":"z","b":"x"}])"},
      {"SELECT '?' AS a, ?2 AS b, /* ? */ ? AS \"c?\"", R"(["x","y"])", R"([{"a":"?","b":"y","c?":"x"}])"},
      {"SELECT ? AS a; SELECT ? AS a", R"(["x","y"])", R"([{"a":"x"},{"a":"y"}])"},
      {"SELECT ?2 AS a; SELECT ? AS a; SELECT ?1 AS a", R"(["x","y"])", R"([{"a":"y"},{"a":"x"},{"a":"x"}])"},
      {"  ;\n -- nothing here\n ; SELECT 1 AS one; /* tail */ ", "[]", R"([{"one":1}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select(c.query, Json::parse(c.values)), Json::parse(c.rows)) << c.query;
  EXPECT_EQ(refusal(sql("select", {{"db", db_}, {"query", "SELECT :name"}, {"values", {"x"}}})),
            "unsupported SQL parameter format: :name");
}

TEST_F(SqlPlugin, ExecuteRunsEveryStatementAndCountsOnlyTheirChanges) {
  open_timer_table();
  EXPECT_EQ(select("SELECT name FROM sqlite_master WHERE type = 'table'"),
            Json::parse(R"([{"name":"timer"}])"));
  EXPECT_EQ(execute("INSERT INTO timer (title, pomodoro_time) VALUES (?, 1);\n"
                    "INSERT INTO timer (title, pomodoro_time) VALUES (?2, 2), (?2, 3);",
                    {"one", "two"}),
            Json::array({3, 3}));
  // A statement that changes nothing after one that did adds nothing.
  EXPECT_EQ(execute("DELETE FROM timer WHERE id = 1; SELECT 1; CREATE TABLE other (x)"), Json::array({1, 3}));
  EXPECT_EQ(execute("UPDATE timer SET title = 'none' WHERE id = ?", {99}), Json::array({0, 3}));
  EXPECT_EQ(execute("UPDATE timer SET title = ?1 WHERE id >= ?2", {"all", 2}), Json::array({2, 3}));
}

TEST_F(SqlPlugin, DatabaseErrorsCarryExtendedCodesAndKeepEarlierStatements) {
  open_timer_table();
  EXPECT_EQ(execute_refusal("INSERT INTO timer (title, pomodoro_time) VALUES ('kept', 1);"
                            "INSERT INTO timer (title, pomodoro_time) VALUES (?, 1)"),
            "error returned from database: (code: 1299) NOT NULL constraint failed: timer.title");
  EXPECT_EQ(select("SELECT title FROM timer"), Json::parse(R"([{"title":"kept"}])"));
  EXPECT_EQ(execute_refusal("INSERT INTO timer (title, pomodoro_time, id) VALUES ('dup', 1, 1)"),
            "error returned from database: (code: 1555) UNIQUE constraint failed: timer.id");
  EXPECT_EQ(execute_refusal("SELEC 1"),
            "error returned from database: (code: 1) near \"SELEC\": syntax error");
  EXPECT_EQ(execute_refusal("SELECT * FROM nowhere"),
            "error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(execute_refusal(std::string("SELECT 1;\0DROP TABLE timer", 26)),
            "query text contains a NUL character");
  // Foreign keys are enforced on every connection of the pool.
  EXPECT_EQ(select("PRAGMA foreign_keys"), Json::parse(R"([{"foreign_keys":1}])"));
  execute(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id))");
  EXPECT_EQ(execute_refusal("INSERT INTO child VALUES (7)"),
            "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(SqlPlugin, CloseKeepsTheKeyButRefusesEveryCallUntilTheNextLoad) {
  open_timer_table();
  const std::string other = url("other.db");
  load(other);
  EXPECT_EQ(value(sql("close", {{"db", db_}})), true);
  const std::string closed = "attempted to acquire a connection on a closed pool";
  EXPECT_EQ(execute_refusal("SELECT 1"), closed);
  EXPECT_EQ(refusal(sql("select", {{"db", other}, {"query", "SELECT 1"}, {"values", Json::array()}})),
            "<answered: [{\"1\":1}]>");
  EXPECT_EQ(value(sql("close", Json::object())), true);
  EXPECT_EQ(refusal(sql("select", {{"db", other}, {"query", "SELECT 1"}, {"values", Json::array()}})),
            closed);
  EXPECT_EQ(value(sql("close", {{"db", db_}})), true);  // closing again is fine
  load(db_);
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM timer"), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqlPlugin, ExitClosesEveryPool) {
  open_timer_table();
  plugin_->on_exit();
  EXPECT_EQ(execute_refusal("SELECT 1"), "attempted to acquire a connection on a closed pool");
}

TEST_F(SqlPlugin, ArgumentsAreCheckedWithTheirOwnTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  } cases[] = {
      {"load", "{}", "command load missing required key db"},
      {"load", R"({"db":5})",
       "invalid args `db` for command `load`: invalid type: integer `5`, expected a string"},
      {"load", R"({"db":null})",
       "invalid args `db` for command `load`: invalid type: null, expected a string"},
      {"execute", R"({"db":"sqlite:x"})", "command execute missing required key query"},
      {"select", R"({"db":"sqlite:x","query":"SELECT 1"})", "command select missing required key values"},
      {"execute", R"({"db":"sqlite:x","query":"SELECT 1","values":"x"})",
       "invalid args `values` for command `execute`: invalid type: string \"x\", expected a sequence"},
      {"close", R"({"db":true})",
       "invalid args `db` for command `close`: invalid type: boolean `true`, expected a string"},
      {"load", "[1]", "command load expected an argument object but received sequence"},
      {"batch", "{}", "command plugin:sql|batch is not implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(sql(c.command, Json::parse(c.args))), c.text) << c.args;
  EXPECT_EQ(refusal(call(*plugin_, "load", plugin_test::raw("sqlite:x"))),
            "command load expected an argument object but received raw bytes");
}

TEST_F(SqlPlugin, ConcurrentInsertsEachGetTheirOwnRowId) {
  open_timer_table();
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string title = std::to_string(t) + "-" + std::to_string(i);
        const Json r = execute("INSERT INTO timer (title, pomodoro_time) VALUES (?, 1)", {title});
        const Json row = select("SELECT id FROM timer WHERE title = ?", {title});
        if (r[0] != 1 || row.size() != 1 || row[0]["id"] != r[1]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM timer"), Json::parse(R"([{"n":120}])"));
}

// Loads that create the same new file at the same moment (here from several
// threads; the same happens between two instances of the program) all
// answer, and the file ends up in write-ahead-log mode.
TEST_F(SqlPlugin, SimultaneousLoadsOfOneNewFileAllAnswer) {
  constexpr int kFiles = 30, kLoads = 4;
  std::vector<std::string> refusals;
  std::mutex mu;
  for (int f = 0; f < kFiles; ++f) {
    const std::string name = "fresh-" + std::to_string(f) + ".db";
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoads; ++t) {
      threads.emplace_back([&] {
        const auto answer = sql("load", {{"db", url(name)}});
        std::lock_guard lock(mu);
        if (answer.refused()) refusals.push_back(answer.refusal);
      });
    }
    for (auto& th : threads) th.join();
    db_ = url(name);
    execute("CREATE TABLE t (x)");
    EXPECT_EQ(journal_mode(home_.app_local_data() / name), "wal") << name;
  }
  EXPECT_EQ(refusals, std::vector<std::string>());
}

// A second load of a key replaces its pool without failing the statements
// that are running on the pool it replaces.
TEST_F(SqlPlugin, ReloadDoesNotFailStatementsInFlight) {
  ASSERT_FALSE(sql("load", {{"db", url("reload.db")}}).refused());
  db_ = url("reload.db");
  constexpr int kCallers = 6, kCalls = 40;
  std::vector<std::string> refusals;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const auto answer = sql("select", {{"db", db_},
                                           {"query",
                                            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                                            "FROM c WHERE n < 20000) SELECT count(*) AS n FROM c"},
                                           {"values", okno::Json::array()}});
        std::lock_guard lock(mu);
        if (answer.refused()) refusals.push_back(answer.refusal);
      }
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(sql("load", {{"db", db_}}).refused());
  for (auto& th : threads) th.join();
  EXPECT_EQ(refusals, std::vector<std::string>());
}

std::string titles_in(const fs::path& file) {
  return text_of(file, "SELECT group_concat(title) FROM (SELECT title FROM timer ORDER BY id)");
}

// What a process killed now would leave of the database at file: the file,
// its log and index copied elsewhere; what the next opener reads of them.
std::string titles_left_by_a_kill(const fs::path& file, const fs::path& scratch) {
  fs::create_directories(scratch);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = file.string() + suffix;
    if (fs::exists(from))
      fs::copy_file(from, scratch / ("copy.db" + std::string(suffix)), fs::copy_options::overwrite_existing);
  }
  return text_of(scratch / "copy.db",
                 "SELECT group_concat(title) FROM (SELECT title FROM timer ORDER BY id)");
}

class RenamedOver : public SqlPlugin {
 protected:
  // file: loaded, with the program's rows ("old") in its log; backup.db
  // beside it: another database with a row of its own.
  void prepare(const std::string& name) {
    file_ = home_.app_local_data() / name;
    db_ = url(name);
    ASSERT_EQ(load(db_), db_);
    execute(
        "CREATE TABLE timer (title TEXT NOT NULL, pomodoro_time INTEGER NOT NULL, id INTEGER PRIMARY KEY)");
    execute("INSERT INTO timer (title, pomodoro_time) VALUES ('old', 1)");
    ASSERT_GT(fs::file_size(file_.string() + "-wal"), 0u);
    backup_ = home_.app_local_data() / ("backup-" + name);
    sqlite3* db = nullptr;
    sqlite3_open(backup_.c_str(), &db);
    exec_ok(db,
            "PRAGMA journal_mode = WAL; CREATE TABLE timer (title TEXT NOT NULL, pomodoro_time INTEGER NOT "
            "NULL, id INTEGER PRIMARY KEY); INSERT INTO timer VALUES ('backup', 5, 7)");
    sqlite3_close(db);
  }
  void rename_backup_over() { fs::rename(backup_, file_); }
  std::string replaced_text() const {
    return "the database file " + file_.string() +
           " was replaced or removed while the program had it open; close the program (every window) and "
           "start it again to use the file now at that path";
  }
  // The file at the path after the program: the backup alone, intact.
  void expect_the_backup_after_exit() {
    plugin_->on_exit();
    EXPECT_EQ(titles_in(file_), "backup");
    EXPECT_EQ(text_of(file_, "PRAGMA integrity_check"), "ok");
  }

  fs::path file_, backup_;
};

// A backup renamed over the database while the program has it open, with
// the program's last rows still in the old file's log. Whatever comes next,
// the file at the path stays the backup (the old log is emptied into the
// old file, never replayed into the new one), and every call for it is
// refused with the same text until the program restarts.
TEST_F(RenamedOver, TheBackupStaysWhateverComesNext) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"exit", [] {}},
      {"statements",
       [this] {
         EXPECT_EQ(execute_refusal("INSERT INTO timer (title, pomodoro_time) VALUES ('after', 1)"),
                   replaced_text());
         EXPECT_EQ(refusal(sql("select", {{"db", db_}, {"query", "SELECT 1"}, {"values", Json::array()}})),
                   replaced_text());
       }},
      {"close and load again",
       [this] {
         EXPECT_EQ(value(sql("close", {{"db", db_}})), true);
         EXPECT_EQ(refusal(sql("load", {{"db", db_}})), replaced_text());
         // Another spelling of the same path.
         const std::string other =
             "sqlite:" + home_.app_local_data().string() + "/./" + file_.filename().string();
         EXPECT_EQ(refusal(sql("load", {{"db", other}})), replaced_text());
       }},
      {"killed once idle",
       [this] {
         // Nothing calls: the folder's watch has the log emptied into the old file.
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (fs::file_size(file_.string() + "-wal") != 0 && std::chrono::steady_clock::now() < until)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         EXPECT_EQ(titles_left_by_a_kill(file_, home_.root() / "killed"), "backup");
       }},
  };
  int n = 0;
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    prepare("timer-" + std::to_string(n++) + ".db");
    rename_backup_over();
    next();
    expect_the_backup_after_exit();
    plugin_ = okno::plugins::make_sql_plugin();
    EXPECT_TRUE(plugin_->setup(host_).ok());
  }
}

// A reload while a statement of the first page still runs (here waiting for
// another program's lock), then the rename: the load and the new page's
// calls are refused at once rather than waiting for it or opening the new
// file beside the old one; the old statement, which ran on the replaced
// file, is refused too.
TEST_F(RenamedOver, AReloadWhileAStatementRunsIsRefusedAtOnce) {
  prepare("timer.db");
  sqlite3* other = open_other(file_);
  exec_ok(other, "BEGIN IMMEDIATE");
  PendingCalls old_statement;
  old_statement.start(*plugin_, "execute",
                      {{"db", db_},
                       {"query", "INSERT INTO timer (title, pomodoro_time) VALUES ('late', 1)"},
                       {"values", Json::array()}});
  ASSERT_EQ(load(db_), db_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rename_backup_over();
  EXPECT_EQ(refusal(sql("load", {{"db", db_}})), replaced_text());
  EXPECT_EQ(execute_refusal("INSERT INTO timer (title, pomodoro_time) VALUES ('new page', 1)"),
            replaced_text());
  EXPECT_EQ(old_statement.answered(), 0u);
  exec_ok(other, "ROLLBACK");
  sqlite3_close(other);
  EXPECT_EQ(old_statement.wait_all(), std::vector<std::string>{replaced_text()});
  expect_the_backup_after_exit();
}

// Another program reads the old file over the rename, so its log cannot be
// emptied yet: the connections stay open and retry, a close still answers,
// and once the reader has ended the log goes into the old file.
TEST_F(RenamedOver, AReaderOfTheOldFileDelaysItsCheckpointButLosesNothing) {
  prepare("timer.db");
  const fs::path go = home_.root() / "go", ready = home_.root() / "ready";
  const std::string script =
      "import os, sqlite3, sys, time\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "db.execute(\"BEGIN\")\n"
      "db.execute(\"SELECT count(*) FROM timer\").fetchall()\n"
      "open(sys.argv[3], \"w\").close()\n"
      "while not os.path.exists(sys.argv[2]): time.sleep(0.02)\n"
      "db.close()\n";
  auto reader = std::async(std::launch::async, [&] {
    return std::system(("python3 -c '" + script + "' '" + file_.string() + "' '" + go.string() + "' '" +
                        ready.string() + "'")
                           .c_str());
  });
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rename_backup_over();
  EXPECT_EQ(execute_refusal("INSERT INTO timer (title, pomodoro_time) VALUES ('after', 1)"), replaced_text());
  EXPECT_EQ(value(sql("close", Json::object())), true);
  EXPECT_GT(fs::file_size(file_.string() + "-wal"), 0u);  // still the old file's log
  std::ofstream(go.string()).close();
  EXPECT_EQ(reader.get(), 0);
  expect_the_backup_after_exit();
}

// Checkpoints of this program's connections and of another program writing
// the same file lose no row.
TEST_F(SqlPlugin, CheckpointsOfThisProgramAndOthersLoseNoRow) {
  open_timer_table();
  // Enough pages for automatic checkpoints and restarts of the log, from
  // several threads at once, each call its own transaction.
  const std::string blob = "INSERT INTO timer (title, pomodoro_time) VALUES (hex(randomblob(3000)), 1)";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        EXPECT_FALSE(sql("execute", {{"db", db_}, {"query", blob}, {"values", Json::array()}}).refused());
        EXPECT_FALSE(
            sql("select", {{"db", db_}, {"query", "SELECT count(*) FROM timer"}, {"values", Json::array()}})
                .refused());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(select("SELECT count(*) AS n FROM timer"), Json::parse(R"([{"n":600}])"));

  // Another program writes and ends: many rows (its automatic checkpoints
  // and a log started afresh), then a few rows and a checkpoint of its own,
  // of each mode.
  const auto file = home_.app_local_data() / "timer.db";
  const std::string script =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "for i in range(int(sys.argv[2])):\n"
      "    db.execute(\"INSERT INTO timer (title, pomodoro_time) VALUES (hex(randomblob(3000)), 2)\")\n"
      "if sys.argv[3] != \"-\":\n"
      "    db.execute(\"PRAGMA wal_checkpoint(\" + sys.argv[3] + \")\")\n"
      "db.close()\n";
  for (const char* run : {" 600 -", " 3 PASSIVE", " 3 FULL", " 3 RESTART", " 3 TRUNCATE"}) {
    const std::string command = "python3 -c '" + script + "' '" + file.string() + "'" + run;
    ASSERT_EQ(std::system(command.c_str()), 0);
    execute("INSERT INTO timer (title, pomodoro_time) VALUES ('ours', 3)");
  }
  EXPECT_EQ(select("SELECT count(*) AS n FROM timer"), Json::parse(R"([{"n":1217}])"));
  plugin_->on_exit();
  EXPECT_EQ(text_of(file, "SELECT count(*) FROM timer"), "1217");
}

// Another program holds the write lock while a write of this program waits
// for it; a third one checkpoints meanwhile. The waiting write is answered
// and stays, with every other row.
TEST_F(SqlPlugin, AWriteWaitingWhileAnotherProgramCheckpointsIsKept) {
  open_timer_table();
  const auto file = home_.app_local_data() / "timer.db";
  execute("INSERT INTO timer (title, pomodoro_time) VALUES ('before', 1)");
  sqlite3* other = open_other(file);
  exec_ok(other, "INSERT INTO timer (title, pomodoro_time) VALUES ('other', 1)");
  exec_ok(other, "BEGIN IMMEDIATE");
  PendingCalls waiting;
  waiting.start(*plugin_, "execute",
                {{"db", db_},
                 {"query", "INSERT INTO timer (title, pomodoro_time) VALUES ('waited', 1)"},
                 {"values", Json::array()}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.answered(), 0u);  // in the busy handler
  sqlite3* checkpointer = open_other(file);
  exec_ok(checkpointer, "PRAGMA wal_checkpoint(PASSIVE)");
  sqlite3_close(checkpointer);
  exec_ok(other, "ROLLBACK");
  sqlite3_close(other);
  EXPECT_EQ(waiting.wait_all(), std::vector<std::string>{"[1,3]"});
  EXPECT_EQ(select("SELECT group_concat(title) AS t FROM (SELECT title FROM timer ORDER BY id)"),
            Json::parse(R"([{"t":"before,other,waited"}])"));
  plugin_->on_exit();
  EXPECT_EQ(titles_in(file), "before,other,waited");
  EXPECT_EQ(text_of(file, "PRAGMA integrity_check"), "ok");
}

// cp of identical bytes over the live file (here in its two steps, another
// process emptying the file and then writing it again) while rows of this
// program sit only in the log: a call that meets the empty file may fail
// with its error, but every answered row stays.
TEST_F(SqlPlugin, AnIdenticalCopyOverTheLiveFileLosesNoAnsweredRow) {
  open_timer_table();
  const auto file = home_.app_local_data() / "timer.db";
  const auto backup = home_.root() / "backup.db";
  std::vector<std::string> answered;
  auto insert = [&](const std::string& title) {
    const auto a = sql("execute", {{"db", db_},
                                   {"query", "INSERT INTO timer (title, pomodoro_time) VALUES (?, 1)"},
                                   {"values", {title}}});
    if (!a.refused()) answered.push_back(title);
    return a;
  };
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(insert("row-" + std::to_string(i)).refused());
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
  // Other processes: a descriptor of this one on the file would drop its locks when closed.
  const std::string q = "'" + file.string() + "' ";
  ASSERT_EQ(std::system(("cp " + q + "'" + backup.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("truncate -s 0 " + q).c_str()), 0);
  insert("while-empty");
  sql("select", {{"db", db_}, {"query", "SELECT count(*) FROM timer"}, {"values", Json::array()}});
  ASSERT_EQ(std::system(("cp '" + backup.string() + "' " + q).c_str()), 0);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(insert("after-" + std::to_string(i)).refused());

  std::string expected;
  for (const auto& t : answered) expected += (expected.empty() ? "" : ",") + t;
  EXPECT_EQ(select("SELECT group_concat(title) AS t FROM (SELECT title FROM timer ORDER BY id)"),
            Json::array({{{"t", expected}}}));
  EXPECT_EQ(select("PRAGMA integrity_check"), Json::parse(R"([{"integrity_check":"ok"}])"));
  plugin_->on_exit();
  EXPECT_EQ(titles_in(file), expected);
  EXPECT_EQ(text_of(file, "PRAGMA integrity_check"), "ok");
}

// Locks this process holds on a file, from /proc/locks.
int own_locks_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::string line;
  int n = 0;
  const std::string id = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(in, line))
    if (line.find(" " + std::to_string(::getpid()) + " ") != std::string::npos &&
        line.find(id) != std::string::npos)
      ++n;
  return n;
}

// SQLite keeps a shared lock on a database in write-ahead-log mode for as
// long as a connection is open; it is how another program learns that the
// file is in use (and must not checkpoint and remove the log when it
// closes). Loading the file again while it is open keeps that lock.
TEST_F(SqlPlugin, LoadingAnOpenFileAgainKeepsTheLocksOfItsConnections) {
  open_timer_table();
  execute("INSERT INTO timer (title, pomodoro_time) VALUES ('a', 1)");
  const auto file = home_.app_local_data() / "timer.db";
  ASSERT_GT(own_locks_on(file), 0);
  ASSERT_EQ(load(db_), db_);
  EXPECT_GT(own_locks_on(file), 0);
  EXPECT_EQ(select("SELECT title FROM timer"), Json::parse(R"([{"title":"a"}])"));
}

constexpr const char* kEndless =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) AS n FROM c";

// Two workers only, and more endless statements than workers: other calls
// still answer, and exit interrupts the statements after their grace.
TEST_F(SqlPlugin, EndlessStatementsHoldNoWorkerAndExitInterruptsThem) {
  okno::TaskRuntime two(2);
  okno::PluginHost host = host_;
  host.runtime = &two;
  auto plugin = okno::plugins::make_sql_plugin();
  EXPECT_TRUE(plugin->setup(host).ok());
  const std::string busy = url("busy.db"), other = url("other.db");
  ASSERT_EQ(value(call(*plugin, "load", args({{"db", busy}}))), busy);
  PendingCalls endless;
  for (int i = 0; i < 3; ++i)
    endless.start(*plugin, "select", {{"db", busy}, {"query", kEndless}, {"values", Json::array()}});
  EXPECT_EQ(value(call(*plugin, "load", args({{"db", other}}))), other);
  EXPECT_EQ(value(call(*plugin, "select",
                       args({{"db", other}, {"query", "SELECT 1 AS one"}, {"values", Json::array()}}))),
            Json::parse(R"([{"one":1}])"));
  EXPECT_EQ(endless.answered(), 0u);
  plugin->on_exit();
  EXPECT_EQ(endless.wait_all(),
            std::vector<std::string>(3, "error returned from database: (code: 9) interrupted"));
}

// A database whose every writer waits on another program's write lock.
class LockedDatabase {
 public:
  explicit LockedDatabase(const fs::path& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_exec(db_, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
  }
  void lock() { sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  ~LockedDatabase() {
    unlock();
    sqlite3_close(db_);
  }
  void unlock() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SqlPlugin, OpenDatabasesAreCappedButIdleOnesMakeRoom) {
  // Idle databases close their connections to make room and reopen on use.
  for (int i = 0; i < 40; ++i)
    ASSERT_FALSE(sql("load", {{"db", url("idle-" + std::to_string(i) + ".db")}}).refused());
  db_ = url("idle-0.db");
  EXPECT_EQ(select("SELECT 1 AS one"), Json::parse(R"([{"one":1}])"));

  // 32 databases with a statement running each: the 33rd load is refused.
  std::vector<std::unique_ptr<LockedDatabase>> locks;
  PendingCalls waiting;
  for (int i = 0; i < 32; ++i) {
    const std::string name = "busy-" + std::to_string(i) + ".db";
    locks.push_back(std::make_unique<LockedDatabase>(home_.app_local_data() / name));
    ASSERT_FALSE(sql("load", {{"db", url(name)}}).refused()) << name;
  }
  for (int i = 0; i < 32; ++i) {
    const std::string name = "busy-" + std::to_string(i) + ".db";
    locks[i]->lock();
    waiting.start(*plugin_, "execute",
                  {{"db", url(name)}, {"query", "INSERT INTO t VALUES (1)"}, {"values", Json::array()}});
  }
  EXPECT_EQ(refusal(sql("load", {{"db", url("one-too-many.db")}})),
            "too many open databases: at most 32 may be loaded at once");
  EXPECT_FALSE(fs::exists(home_.app_local_data() / "one-too-many.db"));
  EXPECT_EQ(value(sql("load", {{"db", url("busy-0.db")}})),
            url("busy-0.db"));  // a loaded key may be loaded again
  locks.clear();
  EXPECT_EQ(waiting.wait_all(), std::vector<std::string>(32, "[1,1]"));
  EXPECT_EQ(value(sql("load", {{"db", url("one-too-many.db")}})), url("one-too-many.db"));
}

// The pool itself, on a clock the test moves.
class SqlPool : public ::testing::Test {
 protected:
  using Pool = okno::plugins::Pool;
  using Lease = Pool::Lease;
  ~SqlPool() override {
    for (auto& p : pools_) {
      p->close();
      EXPECT_TRUE(p->wait_closed_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
  }
  std::shared_ptr<Pool> pool(okno::plugins::PoolOptions options = {}, bool steady = false) {
    const auto file = home_.root() / "pool.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_close(db);
    if (!steady) options.clock = [this] { return now_; };
    pools_.push_back(Pool::create({file.string(), SQLITE_OPEN_READWRITE}, options));
    return pools_.back();
  }
  // Runs job on the lease's connection thread and waits for it.
  static void run_on(Lease& lease, const std::function<void(sqlite3*)>& job) {
    std::promise<void> done;
    lease.connection().post([&](sqlite3* db) {
      job(db);
      done.set_value();
    });
    done.get_future().wait();
  }
  static bool has_temp_table(Lease& lease) {
    bool found = false;
    run_on(lease, [&](sqlite3* db) {
      found = sqlite3_exec(db, "SELECT * FROM temp.marker", nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    return found;
  }
  // One acquire's outcome, filled in from whichever thread grants it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Lease lease;
    std::string refusal;
    bool wait() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    bool ready() {
      std::lock_guard lock(mu);
      return done;
    }
  };
  std::shared_ptr<Outcome> acquire(Pool& p) {
    auto out = std::make_shared<Outcome>();
    p.acquire([out](okno::Result<Lease> lease) {
      std::lock_guard lock(out->mu);
      if (lease.ok()) out->lease = std::move(lease).value();
      else out->refusal = lease.error();
      out->done = true;
      out->cv.notify_all();
    });
    return out;
  }
  // A lease, once granted.
  Lease take(Pool& p) {
    auto out = acquire(p);
    EXPECT_TRUE(out->wait() && out->lease) << out->refusal;
    return std::move(out->lease);
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  plugin_test::TempHome home_;
  okno::plugins::Connection::Clock::time_point now_{};
  std::vector<std::shared_ptr<Pool>> pools_;
};

TEST_F(SqlPool, EachConnectionRunsOnAThreadOfItsOwn) {
  auto p = pool();
  auto a = take(*p);
  auto b = take(*p);
  std::thread::id ta1, ta2, tb;
  run_on(a, [&](sqlite3*) { ta1 = std::this_thread::get_id(); });
  run_on(a, [&](sqlite3*) { ta2 = std::this_thread::get_id(); });
  run_on(b, [&](sqlite3*) { tb = std::this_thread::get_id(); });
  EXPECT_EQ(ta1, ta2);
  EXPECT_NE(ta1, tb);
  EXPECT_NE(ta1, std::this_thread::get_id());
  EXPECT_EQ(p->open_count(), 2u);
}

// Every connection taken: later acquires wait in the pool, in order, and get
// the connections given back; those still waiting at the time-out are
// refused with the pool's text.
TEST_F(SqlPool, AcquiresBeyondTheLimitWaitInOrderThenTimeOut) {
  okno::plugins::PoolOptions o;
  o.max_connections = 10;
  o.acquire_timeout = std::chrono::seconds(30);
  auto p = pool(o);
  std::vector<std::shared_ptr<Outcome>> held;
  for (int i = 0; i < 10; ++i) held.push_back(acquire(*p));
  for (auto& h : held) ASSERT_TRUE(h->wait() && h->lease) << h->refusal;
  auto eleventh = acquire(*p);
  auto twelfth = acquire(*p);
  EXPECT_EQ(p->open_count(), 10u);
  EXPECT_EQ(p->thread_count(), 10u);
  EXPECT_EQ(p->waiting_count(), 2u);
  EXPECT_FALSE(eleventh->ready());

  held[3]->lease.reset();  // goes to the first waiter
  ASSERT_TRUE(eleventh->wait());
  EXPECT_TRUE(eleventh->lease);
  EXPECT_FALSE(twelfth->ready());

  advance(std::chrono::seconds(29));
  p->run_timers();
  EXPECT_FALSE(twelfth->ready());
  advance(std::chrono::seconds(1));
  p->run_timers();
  ASSERT_TRUE(twelfth->ready());
  EXPECT_FALSE(twelfth->lease);
  EXPECT_EQ(twelfth->refusal, "pool timed out while waiting for an open connection");
  EXPECT_EQ(p->waiting_count(), 0u);
  EXPECT_EQ(p->open_count(), 10u);
}

// On the steady clock the pool's own timer refuses the waiting acquire.
TEST_F(SqlPool, TheTimerRefusesAWaitingAcquireOnTheRealClock) {
  okno::plugins::PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::milliseconds(50);
  auto p = pool(o, /*steady=*/true);
  auto held = take(*p);
  auto second = acquire(*p);
  ASSERT_TRUE(second->wait());
  EXPECT_FALSE(second->lease);
  EXPECT_EQ(second->refusal, "pool timed out while waiting for an open connection");
}

TEST_F(SqlPool, IdleAndOldConnectionsAreClosedAndReplaced) {
  okno::plugins::PoolOptions o;
  o.idle_timeout = std::chrono::minutes(10);
  o.max_lifetime = std::chrono::minutes(30);
  auto p = pool(o);
  {
    auto lease = take(*p);
    run_on(lease,
           [](sqlite3* db) { sqlite3_exec(db, "CREATE TEMP TABLE marker (x)", nullptr, nullptr, nullptr); });
  }
  EXPECT_EQ(p->open_count(), 1u);
  advance(std::chrono::minutes(9));
  p->run_timers();
  EXPECT_EQ(p->open_count(), 1u);
  {
    auto again = take(*p);  // the same connection, idle until now
    EXPECT_TRUE(has_temp_table(again));
  }
  advance(std::chrono::minutes(10));
  p->run_timers();
  EXPECT_EQ(p->open_count(), 0u);  // closed while idle, without another acquire
  EXPECT_TRUE(p->wait_closed_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto fresh = take(*p);
  EXPECT_FALSE(has_temp_table(fresh));

  // Too old to go back to the pool, though never idle for long.
  advance(std::chrono::minutes(30));
  fresh.reset();
  EXPECT_EQ(p->open_count(), 0u);
}

TEST_F(SqlPool, CloseRefusesWaitersAndLaterAcquiresAndReportsWhenEveryHandleIsClosed) {
  okno::plugins::PoolOptions o;
  o.max_connections = 1;
  auto p = pool(o);
  auto held = acquire(*p);
  ASSERT_TRUE(held->wait() && held->lease);
  auto waiting = acquire(*p);
  std::atomic<bool> closed{false};
  p->close([&] { closed = true; });
  ASSERT_TRUE(waiting->ready());
  EXPECT_EQ(waiting->refusal, "attempted to acquire a connection on a closed pool");
  EXPECT_FALSE(closed.load());  // a connection is still out
  held->lease.reset();
  EXPECT_TRUE(p->wait_closed_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(p->open_count(), 0u);
  auto late = acquire(*p);
  ASSERT_TRUE(late->ready());
  EXPECT_EQ(late->refusal, "attempted to acquire a connection on a closed pool");
}

// A connection's last lease may be given back on that connection's own
// thread after its pool has been closed and dropped by everyone else.
TEST_F(SqlPool, ALeaseGivenBackOnItsOwnThreadAfterThePoolIsGone) {
  std::weak_ptr<Pool> weak;
  std::promise<void> released;
  {
    auto p = pool();
    weak = p;
    auto lease = std::make_shared<Lease>(take(*p));
    p->close();
    pools_.clear();
    p.reset();
    std::promise<void> go;
    auto gate = go.get_future().share();
    lease->connection().post([lease, gate, &released](sqlite3*) mutable {
      gate.wait();
      lease.reset();  // the pool's last owner
      released.set_value();
    });
    lease.reset();
    go.set_value();
  }
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  okno::plugins::Connection::Clock::time_point until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
