#pragma once
// A pool of SQLite connections to one file. Connections open on demand up to
// a limit; an idle one is closed after idle_timeout, any one after
// max_lifetime (when idle or on return). acquire() waits at most
// acquire_timeout for a free slot. After close() every acquire() is refused
// with "attempted to acquire a connection on a closed pool". Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "sql_connection.hpp"

namespace okno::plugins {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection taken from the pool; returns it when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& connection() { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  static std::shared_ptr<Pool> create(OpenSpec spec, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Throws Refusal: a database error when a new connection cannot be
  // opened, the closed-pool text, or the time-out text.
  Lease acquire();
  // Refuses new acquires, closes idle connections and waits until every
  // leased one has come back and been closed. Safe to call repeatedly.
  void close();
  // Connections currently open (idle and leased).
  std::size_t open_count();

 private:
  Pool(OpenSpec spec, PoolOptions options) : spec_(std::move(spec)), options_(options) {}
  struct Idle {
    std::unique_ptr<Connection> conn;
    Connection::Clock::time_point since;
  };
  void release(std::unique_ptr<Connection> conn);
  bool expired(const Idle& idle, Connection::Clock::time_point now) const;
  void reap();

  const OpenSpec spec_;
  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
  std::mutex reaper_mu_;
  std::thread reaper_;
};

}  // namespace okno::plugins
