#include "sql_pool.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "plugin_support.hpp"

namespace okno::plugins {

namespace {
constexpr const char* kClosedText = "attempted to acquire a connection on a closed pool";
constexpr const char* kTimeoutText = "pool timed out while waiting for an open connection";
}  // namespace

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Pool::Lease::reset() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// A connection to the file that was at the path before it was replaced: its
// write-ahead log (found by name beside the new file) is emptied before the
// handle closes, or the new file's first reader would take the old file's
// pages from it. SQLite itself neither checkpoints nor removes the log of a
// file renamed away while open.
static void drop_moved(std::unique_ptr<Connection> conn) {
  conn->post([](sqlite3* db) {
    if (db != nullptr) sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  });
}

void Pool::Deferred::run(const std::shared_ptr<Pool>& pool) {
  drop.clear();
  for (auto& conn : moved) drop_moved(std::move(conn));
  if (after) after();
  for (auto& [granted, conn] : grant) granted(Lease(pool, std::move(conn)));
  for (auto& [granted, text] : refuse) granted(Failure{std::move(text)});
}

Pool::Pool(OpenParams params, PoolOptions options)
    : params_(std::move(params)), options_(std::move(options)) {}

std::shared_ptr<Pool> Pool::create(OpenParams params, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(params), std::move(options)));
  struct stat st {};
  MutexLock lock(pool->mu_);  // nobody else has the pool yet; for the analysis
  if (::stat(pool->params_.filename.c_str(), &st) == 0) {
    pool->identity_known_ = true;
    pool->dev_ = st.st_dev;
    pool->ino_ = st.st_ino;
  }
  return pool;
}

Pool::~Pool() { close(); }

// The timer runs only while there is something to time (idle connections,
// waiting acquires). It keeps the pool alive while it runs and never joins.
// Wakes it only when due sooner than it planned: a statement's round trip
// costs no extra thread wake-up.
void Pool::ensure_timer_locked(TimePoint due) {
  if (options_.clock || closed_) return;
  if (timer_running_) {
    if (due < timer_next_) cv_.notify_all();
    return;
  }
  try {
    std::thread([weak = weak_from_this()] {
      for (;;) {
        auto self = weak.lock();
        if (!self) return;
        self->run_timers();
        MutexLock lock(self->mu_);
        if (self->closed_ || (self->idle_.empty() && self->waiters_.empty())) {
          self->timer_running_ = false;
          return;
        }
        auto next = TimePoint::max();
        for (const auto& w : self->waiters_) next = std::min(next, w.deadline);
        for (const auto& i : self->idle_)
          next = std::min(
              {next, i.since + self->options_.idle_timeout, i.conn->created + self->options_.max_lifetime});
        self->timer_next_ = next;
        self->cv_.wait_until(self->mu_, next);
        self->timer_next_ = TimePoint::min();
      }
    }).detach();
    timer_running_ = true;
    timer_next_ = TimePoint::min();
  } catch (const std::exception&) {
    // No timer: time-outs then wait for the next acquire or release.
  }
}

Pool::TimePoint Pool::now() const { return options_.clock ? options_.clock() : Connection::Clock::now(); }

bool Pool::expired(const Idle& idle, TimePoint t) const {
  return t - idle.since >= options_.idle_timeout || t - idle.conn->created >= options_.max_lifetime;
}

void Pool::acquire(Granted granted) {
  Deferred later;
  {
    MutexLock lock(mu_);
    if (closed_) {
      later.refuse.emplace_back(std::move(granted), kClosedText);
    } else {
      check_file_locked(later);
      const TimePoint t = now();
      while (!idle_.empty() && granted) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (!expired(idle, t)) {
          later.grant.emplace_back(std::move(granted), std::move(idle.conn));
          granted = nullptr;
        } else {
          --open_;
          later.drop.push_back(std::move(idle.conn));
        }
      }
      if (!granted) {
      } else if (open_ < options_.max_connections && !moving_) {
        start_open_locked(std::move(granted), later);
      } else {
        waiters_.push_back(Waiter{std::move(granted), t + options_.acquire_timeout});
        ensure_timer_locked(waiters_.back().deadline);
      }
    }
  }
  later.run(shared_from_this());
}

Pool::Lease Pool::acquire_wait() {
  auto done = std::make_shared<std::promise<Result<Lease>>>();
  auto result = done->get_future();
  acquire([done](Result<Lease> lease) { done->set_value(std::move(lease)); });
  Result<Lease> lease = result.get();
  if (!lease.ok()) throw Refusal{lease.error()};
  return std::move(lease).value();
}

void Pool::start_open_locked(Granted granted, Deferred& later) {
  ++open_;
  try {
    auto holder =
        std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>(params_, threads_));
    (*holder)->generation = generation_;
    Connection* conn = holder->get();
    conn->post([self = shared_from_this(), holder, granted](sqlite3* db) {
      self->opened(std::move(*holder), db != nullptr, granted);
    });
  } catch (const std::exception& e) {
    --open_;
    later.refuse.emplace_back(std::move(granted),
                              std::string("cannot start a database connection: ") + e.what());
  }
}

// On the new connection's thread, before any other job of it.
void Pool::opened(std::unique_ptr<Connection> conn, bool ok, Granted granted) {
  Deferred later;
  {
    MutexLock lock(mu_);
    if (!ok || closed_) {
      --open_;
      later.refuse.emplace_back(std::move(granted), ok ? std::string(kClosedText) : conn->open_error());
      later.drop.push_back(std::move(conn));
      serve_waiters_locked(later);
    } else {
      conn->created = now();
      later.grant.emplace_back(std::move(granted), std::move(conn));
    }
  }
  later.run(shared_from_this());
}

// The pool moves to the file now at the path when it is another file than
// the one its connections opened. New connections open only once every old
// one has closed: until then the two would share the log files by name.
void Pool::check_file_locked(Deferred& later) {
  struct stat st {};
  if (::stat(params_.filename.c_str(), &st) != 0) return;
  if (identity_known_ && st.st_dev == dev_ && st.st_ino == ino_) return;
  const bool replaced = identity_known_;
  identity_known_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (replaced) move_locked(later);
}

// Starts a new generation: idle connections close now, leased ones when
// they come back, and waiting acquires are served once all have closed.
void Pool::move_locked(Deferred& later) {
  ++generation_;
  for (auto& idle : idle_) later.moved.push_back(std::move(idle.conn));
  open_ -= idle_.size();
  idle_.clear();
  moving_ = true;
  later.after = [weak = weak_from_this(), threads = threads_] {
    threads->when_empty([weak] {
      if (auto self = weak.lock()) self->moved();
    });
  };
}

// On the thread that closed the last old connection.
void Pool::moved() {
  Deferred later;
  {
    MutexLock lock(mu_);
    moving_ = false;
    serve_waiters_locked(later);
  }
  later.run(shared_from_this());
}

void Pool::serve_waiters_locked(Deferred& later) {
  while (!closed_ && !moving_ && !waiters_.empty() && open_ < options_.max_connections) {
    Granted next = std::move(waiters_.front().granted);
    waiters_.pop_front();
    start_open_locked(std::move(next), later);
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  Deferred later;
  {
    MutexLock lock(mu_);
    const TimePoint t = now();
    if (conn->generation != generation_) {
      --open_;
      later.moved.push_back(std::move(conn));
    } else if (closed_ || t - conn->created >= options_.max_lifetime) {
      --open_;
      later.drop.push_back(std::move(conn));
      serve_waiters_locked(later);
    } else if (!waiters_.empty()) {
      later.grant.emplace_back(std::move(waiters_.front().granted), std::move(conn));
      waiters_.pop_front();
    } else if (retired_) {
      --open_;
      later.drop.push_back(std::move(conn));
    } else {
      idle_.push_back(Idle{std::move(conn), t});
      ensure_timer_locked(
          std::min(t + options_.idle_timeout, idle_.back().conn->created + options_.max_lifetime));
    }
  }
  later.run(shared_from_this());
}

void Pool::close(std::function<void()> on_closed) {
  Deferred later;
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (auto& idle : idle_) later.drop.push_back(std::move(idle.conn));
    open_ -= idle_.size();
    idle_.clear();
    for (auto& w : waiters_) later.refuse.emplace_back(std::move(w.granted), kClosedText);
    waiters_.clear();
    cv_.notify_all();
  }
  // No shared_from_this() here: close() also runs from the destructor.
  later.drop.clear();
  for (auto& [granted, text] : later.refuse) granted(Failure{std::move(text)});
  if (on_closed) threads_->when_empty(std::move(on_closed));
}

void Pool::retire() {
  {
    MutexLock lock(mu_);
    retired_ = true;
  }
  close_idle();
}

bool Pool::close_idle() {
  Deferred later;
  {
    MutexLock lock(mu_);
    for (auto& idle : idle_) later.drop.push_back(std::move(idle.conn));
    open_ -= idle_.size();
    idle_.clear();
    cv_.notify_all();
    return open_ == 0 && waiters_.empty();
  }
}

bool Pool::in_use() {
  MutexLock lock(mu_);
  return !closed_ && (open_ > 0 || !waiters_.empty());
}

bool Pool::wait_closed_until(std::chrono::steady_clock::time_point deadline) {
  return threads_->wait_empty_until(deadline);
}

void Pool::interrupt() { threads_->interrupt_all(); }

bool Pool::closed() {
  MutexLock lock(mu_);
  return closed_;
}

std::size_t Pool::open_count() {
  MutexLock lock(mu_);
  return open_;
}

std::size_t Pool::waiting_count() {
  MutexLock lock(mu_);
  return waiters_.size();
}

std::size_t Pool::thread_count() { return threads_->size(); }

void Pool::run_timers() {
  Deferred later;
  {
    MutexLock lock(mu_);
    const TimePoint t = now();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->deadline <= t) {
        later.refuse.emplace_back(std::move(it->granted), kTimeoutText);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, t)) {
        later.drop.push_back(std::move(it->conn));
        --open_;
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    serve_waiters_locked(later);
  }
  later.drop.clear();
  for (auto& [granted, text] : later.refuse) granted(Failure{std::move(text)});
}

}  // namespace okno::plugins
