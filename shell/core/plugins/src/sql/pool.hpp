#pragma once
// A pool of SQLite connections to one file. Connections open on demand up to
// a limit, each on a thread of its own (Connection); an idle one is closed
// after idle_timeout, any one after max_lifetime (when idle or on return).
//
// Nothing here waits: acquire() hands a connection to its callback at once
// when one is idle, otherwise later, from the thread that opens or gives back
// one, or refuses it from the pool's timer after acquire_timeout. Waiting
// acquires are served first come, first served.
//
// Life of a pool:
//   serving   serves acquires; keeps connections idle for the next one.
//   replaced  another pool was loaded under its key (mark_replaced()): still
//             serves the acquires that reach it but keeps nothing idle, so
//             it ends once its last connection comes back.
//   closed    refuses every acquire with "attempted to acquire a connection
//             on a closed pool"; connections close as they come back.
//
// A file renamed over the path while connections hold the old one is
// handled per file, for every pool of the process, by the connections
// themselves (sql/file_guard.hpp). Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "okno/result.hpp"
#include "sql/connection.hpp"

namespace okno::plugins {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // The pool's clock. Empty: the steady clock, with a timer thread of the
  // pool that runs the time-outs when due (only while it has idle
  // connections or waiting acquires). Set (tests): no timer thread; the
  // owner of the clock calls run_timers() after moving it.
  std::function<Connection::Clock::time_point()> clock;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection taken from the pool; gives it back when reset or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }
    void reset();
    explicit operator bool() const { return conn_ != nullptr; }
    Connection& connection() { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Gets a lease, or the refusal text: a database error when a new
  // connection cannot be opened, the closed-pool text, or the time-out text.
  using Granted = std::function<void(Result<Lease> lease)>;

  static std::shared_ptr<Pool> create(OpenParams params, PoolOptions options = {});
  ~Pool();  // closes; never waits
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& filename() const { return params_.filename; }

  // Never blocks beyond starting a connection thread. granted runs exactly
  // once: on the calling thread when a connection is idle (or the pool is
  // closed), otherwise on a connection thread or the timer.
  void acquire(Granted granted) OKNO_EXCLUDES(mu_);

  // Refuses new and waiting acquires; idle connections close now, leased
  // ones when they come back. Never waits: when_closed (if any) runs once
  // every connection thread has closed its handle, at once when there is
  // none. Safe to call repeatedly.
  void close(std::function<void()> when_closed = {}) OKNO_EXCLUDES(mu_);
  // See "replaced" above.
  void mark_replaced() OKNO_EXCLUDES(mu_);
  // Closes the idle connections now; the pool stays as it is and opens new
  // ones when asked.
  void close_idle_connections() OKNO_EXCLUDES(mu_);
  // Whether the pool is not closed and holds connections or waiting
  // acquires (and so threads).
  bool in_use() OKNO_EXCLUDES(mu_);
  // Waits (real time) until every connection thread has closed its handle.
  bool wait_closed_until(std::chrono::steady_clock::time_point deadline);
  // Interrupts the statements running on the pool's connections.
  void interrupt();

  bool closed() OKNO_EXCLUDES(mu_);
  // Connections currently open (idle and leased) and acquires waiting.
  std::size_t open_count() OKNO_EXCLUDES(mu_);
  std::size_t waiting_count() OKNO_EXCLUDES(mu_);
  // Connection threads that have not yet closed their handle.
  std::size_t thread_count();

  // Refuses the waiting acquires that are due and closes idle connections
  // that are too old, at the clock's present time.
  void run_timers() OKNO_EXCLUDES(mu_);

 private:
  Pool(OpenParams params, PoolOptions options);
  using TimePoint = Connection::Clock::time_point;
  enum class Phase { kServing, kReplaced, kClosed };
  struct Idle {
    std::unique_ptr<Connection> conn;
    TimePoint since;
  };
  struct Waiter {
    Granted granted;
    TimePoint deadline;
  };
  // Work found under the lock and done after it is released: connections to
  // close (their destructor may run a callback) and callbacks to call.
  struct AfterUnlock {
    std::vector<std::unique_ptr<Connection>> close;
    std::vector<std::pair<Granted, std::unique_ptr<Connection>>> grant;
    std::vector<std::pair<Granted, std::string>> refuse;
    void run(Pool& pool);
  };

  TimePoint now() const;
  bool expired(const Idle& idle, TimePoint t) const;
  void release(std::unique_ptr<Connection> conn) OKNO_EXCLUDES(mu_);
  void start_open_locked(Granted granted, AfterUnlock& later) OKNO_REQUIRES(mu_);
  void opened(std::unique_ptr<Connection> conn, bool ok, Granted granted) OKNO_EXCLUDES(mu_);
  void serve_waiters_locked(AfterUnlock& later) OKNO_REQUIRES(mu_);
  void ensure_timer_locked(TimePoint due) OKNO_REQUIRES(mu_);

  const OpenParams params_;
  const PoolOptions options_;
  const std::shared_ptr<ConnectionThreads> threads_ = std::make_shared<ConnectionThreads>();
  Mutex mu_;
  CondVar cv_;  // wakes the timer
  Phase phase_ OKNO_GUARDED_BY(mu_) = Phase::kServing;
  std::deque<Idle> idle_ OKNO_GUARDED_BY(mu_);
  std::deque<Waiter> waiters_ OKNO_GUARDED_BY(mu_);
  std::size_t open_ OKNO_GUARDED_BY(mu_) = 0;  // idle and leased
  // The timer thread: whether it runs, and when it wakes next (min() while
  // it is not asleep).
  bool timer_running_ OKNO_GUARDED_BY(mu_) = false;
  TimePoint timer_wakes_at_ OKNO_GUARDED_BY(mu_){};
};

}  // namespace okno::plugins
