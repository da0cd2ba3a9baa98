#pragma once
// A pool of SQLite connections to one file. Connections open on demand up to
// a limit, each on a thread of its own; an idle one is closed after
// idle_timeout, any one after max_lifetime (when idle or on return).
//
// Nothing here waits: acquire() hands a connection to its callback at once
// when one is idle, otherwise later, from the thread that opens or gives back
// one, or refuses it from the pool's timer after acquire_timeout. Waiting
// acquires are served first come, first served. After close() every acquire
// is refused with "attempted to acquire a connection on a closed pool".
//
// When the file at the path is no longer the one the pool opened (another
// device or inode: a backup renamed over it), the next acquire notices and
// the pool moves to the new file: idle connections close, leased ones close
// when they come back, and once all have closed new ones open the new file.
// Thread-safe.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "okno/result.hpp"
#include "sql_connection.hpp"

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

  // Never blocks beyond starting a connection thread. granted runs exactly
  // once: on the calling thread when a connection is idle (or the pool is
  // closed), otherwise on a connection thread or the timer.
  void acquire(Granted granted) OKNO_EXCLUDES(mu_);
  // acquire() and wait for it: for threads of their own and tests, never a
  // task-runtime worker. Throws Refusal.
  Lease acquire_wait();

  // Refuses new and waiting acquires; idle connections close now, leased
  // ones when they come back. Never waits: on_closed (if any) runs once every
  // connection thread has closed its handle, at once when there is none.
  // Safe to call repeatedly.
  void close(std::function<void()> on_closed = {}) OKNO_EXCLUDES(mu_);
  // For a pool replaced under its key: keeps serving the acquires that still
  // reach it but keeps no connection idle, so it ends once the last comes back.
  void retire() OKNO_EXCLUDES(mu_);
  // Closes the idle connections now; the pool stays open and opens new ones
  // when asked. True when no connection is left open and nobody waits.
  bool close_idle() OKNO_EXCLUDES(mu_);
  // Whether the pool holds connections or waiting acquires (and so threads).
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
  struct Idle {
    std::unique_ptr<Connection> conn;
    TimePoint since;
  };
  struct Waiter {
    Granted granted;
    TimePoint deadline;
  };
  // Work found under the lock and done after it is released: connections to
  // drop (their destructor may run a callback) and callbacks to call.
  struct Deferred {
    std::vector<std::unique_ptr<Connection>> drop;
    std::vector<std::pair<Granted, std::string>> refuse;
    std::vector<std::pair<Granted, std::unique_ptr<Connection>>> grant;
    std::vector<std::unique_ptr<Connection>> moved;  // to the replaced file
    std::function<void()> after;
    void run(const std::shared_ptr<Pool>& pool);
  };

  TimePoint now() const;
  bool expired(const Idle& idle, TimePoint t) const;
  void release(std::unique_ptr<Connection> conn) OKNO_EXCLUDES(mu_);
  void start_open_locked(Granted granted, Deferred& later) OKNO_REQUIRES(mu_);
  void opened(std::unique_ptr<Connection> conn, bool ok, Granted granted) OKNO_EXCLUDES(mu_);
  void serve_waiters_locked(Deferred& later) OKNO_REQUIRES(mu_);
  void check_file_locked(Deferred& later) OKNO_REQUIRES(mu_);
  void move_locked(Deferred& later) OKNO_REQUIRES(mu_);
  void moved() OKNO_EXCLUDES(mu_);
  void ensure_timer_locked(TimePoint due) OKNO_REQUIRES(mu_);

  const OpenParams params_;
  const PoolOptions options_;
  const std::shared_ptr<ConnectionThreads> threads_ = std::make_shared<ConnectionThreads>();
  Mutex mu_;
  CondVar cv_;  // wakes the timer
  std::deque<Idle> idle_ OKNO_GUARDED_BY(mu_);
  std::deque<Waiter> waiters_ OKNO_GUARDED_BY(mu_);
  std::size_t open_ OKNO_GUARDED_BY(mu_) = 0;
  bool closed_ OKNO_GUARDED_BY(mu_) = false;
  bool retired_ OKNO_GUARDED_BY(mu_) = false;
  bool timer_running_ OKNO_GUARDED_BY(mu_) = false;
  TimePoint timer_next_ OKNO_GUARDED_BY(mu_){};  // when the timer wakes; min() while it is not waiting
  bool moving_ OKNO_GUARDED_BY(mu_) = false;     // old connections still closing; no new ones yet
  // The file the connections of this generation opened.
  std::uint64_t generation_ OKNO_GUARDED_BY(mu_) = 0;
  bool identity_known_ OKNO_GUARDED_BY(mu_) = false;
  dev_t dev_ OKNO_GUARDED_BY(mu_) = 0;
  ino_t ino_ OKNO_GUARDED_BY(mu_) = 0;
};

}  // namespace okno::plugins
