#include "sql_pool.hpp"

#include <algorithm>
#include <vector>

#include "plugin_support.hpp"

namespace okno::plugins {

namespace {
constexpr const char* kClosedText = "attempted to acquire a connection on a closed pool";
constexpr const char* kTimeoutText = "pool timed out while waiting for an open connection";
}  // namespace

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

std::shared_ptr<Pool> Pool::create(OpenSpec spec, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(spec), options));
  pool->reaper_ = std::thread([p = pool.get()] { p->reap(); });
  return pool;
}

Pool::~Pool() { close(); }

bool Pool::expired(const Idle& idle, Connection::Clock::time_point now) const {
  return now - idle.since >= options_.idle_timeout || now - idle.conn->created() >= options_.max_lifetime;
}

Pool::Lease Pool::acquire() {
  const auto deadline = Connection::Clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) throw Refusal{kClosedText};
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(idle, Connection::Clock::now())) return Lease(shared_from_this(), std::move(idle.conn));
      --open_;
      lock.unlock();
      idle.conn.reset();
      lock.lock();
      if (closed_) throw Refusal{kClosedText};
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      std::string error;
      auto conn = Connection::open(spec_, &error);
      lock.lock();
      if (!conn || closed_) {
        const bool opened = conn != nullptr;
        --open_;
        cv_.notify_all();
        lock.unlock();
        conn.reset();
        throw Refusal{opened ? std::string(kClosedText) : error};
      }
      return Lease(shared_from_this(), std::move(conn));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ && idle_.empty() &&
        open_ >= options_.max_connections)
      throw Refusal{kTimeoutText};
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  const auto now = Connection::Clock::now();
  if (closed_ || now - conn->created() >= options_.max_lifetime) {
    --open_;
    cv_.notify_all();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back(Idle{std::move(conn), now});
  cv_.notify_all();
}

void Pool::close() {
  std::deque<Idle> idle;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    cv_.notify_all();
  }
  idle.clear();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ == 0; });
  }
  std::lock_guard join(reaper_mu_);
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

std::size_t Pool::open_count() {
  std::lock_guard lock(mu_);
  return open_;
}

// Closes idle connections once they have been idle or open too long.
void Pool::reap() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = Connection::Clock::now();
    std::vector<std::unique_ptr<Connection>> doomed;
    auto next = Connection::Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        doomed.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else {
        next = std::min({next, it->since + options_.idle_timeout, it->conn->created() + options_.max_lifetime});
        ++it;
      }
    }
    if (!doomed.empty()) {
      open_ -= doomed.size();
      lock.unlock();
      doomed.clear();
      lock.lock();
      cv_.notify_all();
      continue;
    }
    if (next == Connection::Clock::time_point::max())
      cv_.wait(lock);
    else
      cv_.wait_until(lock, next);
  }
}

}  // namespace okno::plugins
