/*
 * Hands out connections to one database as Leases through callbacks, opening new ones up to
 * max_connections and queueing acquires beyond that with a deadline. open_ counts connections that
 * are being opened, leased or idle. Methods that grant, refuse or close collect these effects in
 * an AfterUnlock, which runs them only after mu_ is released, so callbacks may re-enter the pool.
 * A lease comes back through release(), which hands the connection to a waiter, keeps it idle or
 * closes it. A detached timer thread refuses overdue waiters and closes expired idle connections.
 */
#include "sql/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace okno::plugins {

namespace {
constexpr const char* kClosedText = "attempted to acquire a connection on a closed pool";
constexpr const char* kTimeoutText = "pool timed out while waiting for an open connection";
}  // namespace

// Returns this lease's own connection before taking the other's; the self-check keeps a self-move
// from releasing the connection it is about to keep.
Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// A moved-from lease has no pool_ or conn_, so resetting it twice or after a move returns nothing.
void Pool::Lease::reset() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// Closes run first; a Connection's destructor only closes its channel and never waits. Each grant
// takes a strong reference, so the pool must be owned by a shared_ptr.
void Pool::AfterUnlock::run(Pool& pool) {
  close.clear();
  for (auto& [granted, conn] : grant) granted(Lease(pool.shared_from_this(), std::move(conn)));
  for (auto& [granted, text] : refuse) granted(Failure{std::move(text)});
}

Pool::Pool(OpenParams params, PoolOptions options)
    : params_(std::move(params)), options_(std::move(options)) {}

// The pool must live in a shared_ptr: grants, the timer and open jobs all call shared_from_this or
// weak_from_this.
std::shared_ptr<Pool> Pool::create(OpenParams params, PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(params), std::move(options)));
}

Pool::~Pool() { close(); }

// The timer runs only while there is something to time (idle connections,
// waiting acquires). It keeps the pool alive while it runs and never joins.
// Wakes it only when due sooner than it planned: a statement's round trip
// costs no extra thread wake-up.
void Pool::ensure_timer_locked(TimePoint due) {
  if (options_.clock || phase_ == Phase::kClosed) return;
  if (timer_running_) {
    // While the timer is working, timer_wakes_at_ is min, so no notify is sent; it recomputes its
    // wake time under mu_ before sleeping anyway.
    if (due < timer_wakes_at_) cv_.notify_all();
    return;
  }
  try {
    std::thread([weak = weak_from_this()] {
      for (;;) {
        // self keeps the pool alive through the wait too; close() notifies cv_, so the thread then
        // sees kClosed and ends.
        auto self = weak.lock();
        if (!self) return;
        self->run_timers();
        MutexLock lock(self->mu_);
        if (self->phase_ == Phase::kClosed || (self->idle_.empty() && self->waiters_.empty())) {
          self->timer_running_ = false;
          return;
        }
        // Example: a waiter due at 40s, and an idle connection since 0s with idle_timeout 30s that
        // was opened at -50s with max_lifetime 60s, give next = min(40, 30, 10) = 10s.
        auto next = TimePoint::max();
        for (const auto& w : self->waiters_) next = std::min(next, w.deadline);
        for (const auto& i : self->idle_)
          next = std::min(
              {next, i.since + self->options_.idle_timeout, i.conn->opened_at + self->options_.max_lifetime});
        self->timer_wakes_at_ = next;
        self->cv_.wait_until(self->mu_, next);
        self->timer_wakes_at_ = TimePoint::min();
      }
    }).detach();
    // Setting this after detach is enough: the thread needs mu_, which the caller holds, before it
    // reads it.
    timer_running_ = true;
    timer_wakes_at_ = TimePoint::min();
  } catch (const std::exception&) {
    // No timer: time-outs then wait for the next acquire or release.
  }
}

Pool::TimePoint Pool::now() const { return options_.clock ? options_.clock() : Connection::Clock::now(); }

bool Pool::expired(const Idle& idle, TimePoint t) const {
  // Both limits are inclusive. Example: idle_timeout 30s, idle since 100s, checked at 130s:
  // expired.
  return t - idle.since >= options_.idle_timeout || t - idle.conn->opened_at >= options_.max_lifetime;
}

void Pool::acquire(Granted granted) {
  AfterUnlock later;
  {
    MutexLock lock(mu_);
    if (phase_ == Phase::kClosed) {
      later.refuse.emplace_back(std::move(granted), kClosedText);
    } else {
      const TimePoint t = now();
      // The most recently released connection is tried first; expired ones met on the way are
      // closed and free their slot.
      while (!idle_.empty() && granted) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (!expired(idle, t)) {
          later.grant.emplace_back(std::move(granted), std::move(idle.conn));
          granted = nullptr;
        } else {
          --open_;
          later.close.push_back(std::move(idle.conn));
        }
      }
      if (!granted) {
      } else if (open_ < options_.max_connections) {
        // The slot counts at once, so concurrent acquires cannot exceed max_connections while
        // opens are in flight.
        start_open_locked(std::move(granted), later);
      } else {
        waiters_.push_back(Waiter{std::move(granted), t + options_.acquire_timeout});
        ensure_timer_locked(waiters_.back().deadline);
      }
    }
  }
  later.run(*this);
}

void Pool::start_open_locked(Granted granted, AfterUnlock& later) {
  ++open_;
  try {
    // The unique_ptr sits in a shared holder because the job must be a copyable std::function;
    // opened() moves it out.
    auto holder =
        std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>(params_, threads_));
    Connection* conn = holder->get();
    // Posted first, so it runs on the new thread right after the open, with db nullptr when the
    // open failed.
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
  AfterUnlock later;
  {
    MutexLock lock(mu_);
    if (!ok || phase_ == Phase::kClosed) {
      --open_;
      // A failed open frees its slot, so the next waiter gets a fresh attempt. This close runs on
      // the connection's own thread, which its destructor allows.
      later.refuse.emplace_back(std::move(granted), ok ? std::string(kClosedText) : conn->open_error());
      later.close.push_back(std::move(conn));
      serve_waiters_locked(later);
    } else {
      conn->opened_at = now();
      later.grant.emplace_back(std::move(granted), std::move(conn));
    }
  }
  later.run(*this);
}

void Pool::serve_waiters_locked(AfterUnlock& later) {
  while (phase_ != Phase::kClosed && !waiters_.empty() && open_ < options_.max_connections) {
    Granted next = std::move(waiters_.front().granted);
    waiters_.pop_front();
    start_open_locked(std::move(next), later);
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  AfterUnlock later;
  {
    MutexLock lock(mu_);
    const TimePoint t = now();
    // A connection past max_lifetime is never reused; its slot goes to the waiters as a new open.
    if (phase_ == Phase::kClosed || t - conn->opened_at >= options_.max_lifetime) {
      --open_;
      later.close.push_back(std::move(conn));
      serve_waiters_locked(later);
    } else if (!waiters_.empty()) {
      // The oldest waiter gets the connection directly, without an idle_timeout check.
      later.grant.emplace_back(std::move(waiters_.front().granted), std::move(conn));
      waiters_.pop_front();
    } else if (phase_ == Phase::kReplaced) {
      // Waiters are empty here, so the slot needs no serving.
      --open_;
      later.close.push_back(std::move(conn));
    } else {
      idle_.push_back(Idle{std::move(conn), t});
      ensure_timer_locked(
          std::min(t + options_.idle_timeout, idle_.back().conn->opened_at + options_.max_lifetime));
    }
  }
  later.run(*this);
}

void Pool::close(std::function<void()> when_closed) {
  AfterUnlock later;
  {
    MutexLock lock(mu_);
    // Leased connections close when released, because release() sees kClosed. open_ drops only by
    // the idle count until then.
    phase_ = Phase::kClosed;
    for (auto& idle : idle_) later.close.push_back(std::move(idle.conn));
    open_ -= idle_.size();
    idle_.clear();
    for (auto& w : waiters_) later.refuse.emplace_back(std::move(w.granted), kClosedText);
    waiters_.clear();
    cv_.notify_all();
  }
  // Not later.run(): close() also runs from the destructor, where the pool
  // cannot be shared any more (and nothing is granted here).
  later.close.clear();
  for (auto& [granted, text] : later.refuse) granted(Failure{std::move(text)});
  // when_closed waits for every connection thread of the pool to close its handle, not just for
  // the phase change.
  if (when_closed) threads_->when_all_closed(std::move(when_closed));
}

void Pool::mark_replaced() {
  {
    MutexLock lock(mu_);
    // Only a serving pool turns replaced; a closed pool stays closed.
    if (phase_ == Phase::kServing) phase_ = Phase::kReplaced;
  }
  close_idle_connections();
}

void Pool::close_idle_connections() {
  AfterUnlock later;
  MutexLock lock(mu_);
  for (auto& idle : idle_) later.close.push_back(std::move(idle.conn));
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
  // later closes the connections after the lock is released.
}

bool Pool::in_use() {
  MutexLock lock(mu_);
  // Counts leased, idle and opening connections as well as queued acquires.
  return phase_ != Phase::kClosed && (open_ > 0 || !waiters_.empty());
}

bool Pool::wait_closed_until(std::chrono::steady_clock::time_point deadline) {
  return threads_->wait_all_closed_until(deadline);
}

void Pool::interrupt() { threads_->interrupt_all(); }

bool Pool::closed() {
  MutexLock lock(mu_);
  return phase_ == Phase::kClosed;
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
  AfterUnlock later;
  {
    MutexLock lock(mu_);
    const TimePoint t = now();
    // A deadline equal to now is already overdue.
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
        later.close.push_back(std::move(it->conn));
        --open_;
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // Slots freed by expired idle connections go to waiters still in time, as new opens.
    serve_waiters_locked(later);
  }
  later.close.clear();
  for (auto& [granted, text] : later.refuse) granted(Failure{std::move(text)});
}

}  // namespace okno::plugins
