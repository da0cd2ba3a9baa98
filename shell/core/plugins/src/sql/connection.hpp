#pragma once
// One SQLite connection whose handle lives on a thread of its own. Work
// reaches that thread over a channel and runs there in posting order; nobody
// waits for it: a job answers for itself from the connection's thread. The
// handle is opened and closed on that thread. Not copyable.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "okno/mutex.hpp"

struct sqlite3;

namespace okno::plugins {

// A blocking multi-producer queue; receive() yields nothing once closed and
// drained.
template <typename T>
class Channel {
 public:
  void send(T item) OKNO_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  void close() OKNO_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> receive() OKNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) cv_.wait(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ OKNO_GUARDED_BY(mu_);
  bool closed_ OKNO_GUARDED_BY(mu_) = false;
};

// Every handle the plugin opens waits this long for a lock held by another
// connection (of this process or another) before SQLite reports SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// How to open a database file.
struct OpenParams {
  std::string filename;  // UTF-8, already percent-decoded
  int flags = 0;         // SQLITE_OPEN_*
};

// "error returned from database: (code: N) text" for the handle's last error,
// with the extended result code.
std::string database_error(sqlite3* db);

// The connection threads of one pool, each counted from its start until it
// has closed its handle. Thread-safe.
class ConnectionThreads {
 public:
  struct Thread;  // what a connection and its thread share

  std::size_t size() OKNO_EXCLUDES(mu_);
  // Waits (real time) until every thread has closed its handle and the
  // when_all_closed callbacks have run; false at the deadline.
  bool wait_all_closed_until(std::chrono::steady_clock::time_point deadline) OKNO_EXCLUDES(mu_);
  // Runs done once no thread is left: at once on the calling thread, or on
  // the last thread after it has closed its handle.
  void when_all_closed(std::function<void()> done) OKNO_EXCLUDES(mu_);
  // sqlite3_interrupt on every open handle: the statement running there (and
  // any started before it returns) fails with SQLITE_INTERRUPT.
  void interrupt_all() OKNO_EXCLUDES(mu_);

  void add(Thread* t) OKNO_EXCLUDES(mu_);
  void remove(Thread* t) OKNO_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;  // a thread left or the callbacks have run
  std::unordered_set<Thread*> threads_ OKNO_GUARDED_BY(mu_);
  std::vector<std::function<void()>> when_all_closed_ OKNO_GUARDED_BY(mu_);
  int callbacks_running_ OKNO_GUARDED_BY(mu_) = 0;  // removals running when_all_closed callbacks
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the connection's thread with the open handle, or with nullptr
  // when the file could not be opened (open_error() then says why).
  using Job = std::function<void(sqlite3*)>;

  // Starts the thread, which opens the file (unless the file guard refuses
  // it, sql/file_guard.hpp), switches extended result codes and foreign
  // keys on, then runs the posted jobs; at the end it closes the handle
  // through the guard. Never blocks.
  Connection(const OpenParams& params, const std::shared_ptr<ConnectionThreads>& threads);
  // Closes the channel: the thread runs the jobs already posted, closes the
  // handle and ends by itself. Never waits, so it is safe on any thread,
  // the connection's own included.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void post(Job job);
  // Empty when the handle opened; read it from a job.
  const std::string& open_error() const;

  // Kept by the pool: when the handle opened.
  Clock::time_point opened_at{};

 private:
  std::shared_ptr<ConnectionThreads::Thread> thread_;
};

}  // namespace okno::plugins
