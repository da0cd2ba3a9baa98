#include "sql/file_guard.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "okno/mutex.hpp"
#include "sql/connection.hpp"

namespace okno::plugins {
namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct Entry {
  std::optional<FileId> file;  // the file this process's handles opened last
  // Registered and not yet closing, each with what asks its thread to
  // check its file.
  std::unordered_map<sqlite3*, std::function<void()>> handles;
  bool replaced = false;
};

// Never destroyed: handles close on detached threads, possibly during exit.
struct Guard {
  Mutex mu;
  CondVar parked_changed;
  std::map<std::string, Entry> entries OKNO_GUARDED_BY(mu);
  std::size_t parked OKNO_GUARDED_BY(mu) = 0;
  // The folders watched for a file renamed over, created at or removed from
  // a registered path (by watch descriptor), and the inotify descriptor.
  std::map<int, std::string> watched OKNO_GUARDED_BY(mu);
  int inotify_fd OKNO_GUARDED_BY(mu) = -1;
};

Guard& guard() {
  static auto* g = new Guard;
  return *g;
}

// SQLite's own test: the file at the handle's path is not the one it opened
// (another one there, or none).
bool has_moved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

std::string path_of(sqlite3* db) {
  if (db == nullptr) return "";
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr ? name : "";
}

// Marks the path; the statements still running on the old file get the
// grace, then are interrupted: their results would be refused anyway.
void mark_replaced_locked([[maybe_unused]] Guard& g, const std::string& path, Entry& e) OKNO_REQUIRES(g.mu) {
  if (e.replaced) return;
  e.replaced = true;
  std::fprintf(stderr,
               "okno: sql: %s was replaced or removed while open; its calls are refused until restart\n",
               path.c_str());
  try {
    std::thread([path] {
      std::this_thread::sleep_for(kReplacedFileGrace);
      Guard& g = guard();
      MutexLock lock(g.mu);
      for (auto& [h, check] : g.entries[path].handles) sqlite3_interrupt(h);
    }).detach();
  } catch (const std::exception&) {
    // No thread: the statements run on until they end or the exit interrupts them.
  }
}

// Asks the handles of the path named in a folder event to check their file
// at once: a file renamed over it while they are idle empties their log into
// the old file now, not only when the next call comes (which may never come
// when the program is killed).
void watch_events(int fd) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->len == 0) continue;
      std::vector<std::function<void()>> checks;
      {
        Guard& g = guard();
        MutexLock lock(g.mu);
        auto dir = g.watched.find(ev->wd);
        if (dir == g.watched.end()) continue;
        const std::string path = dir->second + "/" + ev->name;
        auto it = g.entries.find(path);
        if (it == g.entries.end() || it->second.handles.empty()) continue;
        // Refused from now on, even while the handles are busy.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || it->second.file != FileId{st.st_dev, st.st_ino})
          mark_replaced_locked(g, path, it->second);
        for (auto& [h, check] : it->second.handles)
          if (check) checks.push_back(check);
      }
      for (auto& check : checks) check();
    }
  }
}

void watch_folder_locked(Guard& g, const std::string& path) OKNO_REQUIRES(g.mu) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = path.substr(0, slash == 0 ? 1 : slash);
  if (g.inotify_fd < 0) {
    g.inotify_fd = ::inotify_init1(IN_CLOEXEC);
    if (g.inotify_fd < 0) return;
    try {
      std::thread(watch_events, g.inotify_fd).detach();
    } catch (const std::exception&) {
      ::close(g.inotify_fd);
      g.inotify_fd = -1;
      return;
    }
  }
  const int wd = ::inotify_add_watch(g.inotify_fd, dir.c_str(),
                                     IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR);
  if (wd >= 0) g.watched[wd] = slash == 0 ? "" : dir;
}

}  // namespace

void check_moved_and_empty_log(sqlite3* db) {
  if (db == nullptr || !has_moved(db)) return;
  {
    Guard& g = guard();
    MutexLock lock(g.mu);
    mark_replaced_locked(g, path_of(db), g.entries[path_of(db)]);
  }
  // Without waiting for readers: checked and retried when the handle closes.
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

std::string replaced_file_text(const std::string& path) {
  return "the database file " + path +
         " was replaced or removed while the program had it open; close the program (every window) and start it "
         "again to use the file now at that path";
}

std::optional<std::string> resolved_path(const std::string& filename) {
  char* resolved = ::realpath(filename.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::optional<std::string> refused_path(const std::string& path) {
  Guard& g = guard();
  MutexLock lock(g.mu);
  auto it = g.entries.find(path);
  if (it == g.entries.end()) return std::nullopt;
  Entry& e = it->second;
  if (!e.replaced && e.file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && *e.file != FileId{st.st_dev, st.st_ino})
      mark_replaced_locked(g, path, e);
  }
  if (!e.replaced) return std::nullopt;
  return replaced_file_text(path);
}

std::optional<std::string> register_open(sqlite3* db, std::function<void()> check) {
  const std::string path = path_of(db);
  if (path.empty()) return std::nullopt;  // a temporary or in-memory database
  Guard& g = guard();
  MutexLock lock(g.mu);
  Entry& e = g.entries[path];
  if (e.replaced) return replaced_file_text(path);
  // stat first: when the handle's file has not moved after it, both are
  // the same file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || has_moved(db)) {
    if (e.file) mark_replaced_locked(g, path, e);
    return replaced_file_text(path);
  }
  const FileId id{st.st_dev, st.st_ino};
  // Another file than the one this process opened there: its handles may
  // still be open, and even when all have closed, the path was replaced
  // while the program ran.
  if (e.file && *e.file != id) {
    mark_replaced_locked(g, path, e);
    return replaced_file_text(path);
  }
  e.file = id;
  if (e.handles.empty()) watch_folder_locked(g, path);
  e.handles.emplace(db, std::move(check));
  return std::nullopt;
}

std::optional<std::string> check_file(sqlite3* db) {
  const std::string path = path_of(db);
  if (path.empty()) return std::nullopt;
  const bool moved = has_moved(db);
  Guard& g = guard();
  MutexLock lock(g.mu);
  Entry& e = g.entries[path];
  if (moved) mark_replaced_locked(g, path, e);
  if (e.replaced) return replaced_file_text(path);
  return std::nullopt;
}

void close_guarded(sqlite3* db, const std::function<void()>& parked) {
  if (db == nullptr) return;
  const std::string path = path_of(db);
  Guard& g = guard();
  bool registered = false;
  {
    MutexLock lock(g.mu);
    auto it = g.entries.find(path);
    if (it != g.entries.end()) registered = it->second.handles.erase(db) != 0;
  }
  // SQLite skips its own checkpoint on closing a moved file and leaves the
  // log under the path's name, where the next opener would replay it into
  // the file now there. So the log goes into the file it belongs to first,
  // and is emptied; a handle that cannot do so (another connection reads
  // the old file) stays open and tries again.
  if (registered && has_moved(db)) {
    {
      MutexLock lock(g.mu);
      mark_replaced_locked(g, path, g.entries[path]);
    }
    bool waiting = false;
    for (;;) {
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      if (!waiting) {
        waiting = true;
        std::fprintf(stderr, "okno: sql: cannot yet empty the log of the replaced file %s (%s); retrying\n",
                     path.c_str(), sqlite3_errmsg(db));
        {
          MutexLock lock(g.mu);
          ++g.parked;
        }
        if (parked) parked();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (waiting) {
      MutexLock lock(g.mu);
      --g.parked;
      g.parked_changed.notify_all();
    }
  }
  sqlite3_close_v2(db);
}

bool wait_parked_until(std::chrono::steady_clock::time_point deadline) {
  Guard& g = guard();
  MutexLock lock(g.mu);
  while (g.parked != 0) {
    if (!g.parked_changed.wait_until(g.mu, deadline)) return g.parked == 0;
  }
  return true;
}

}  // namespace okno::plugins
