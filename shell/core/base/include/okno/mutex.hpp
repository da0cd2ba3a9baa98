#pragma once
// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (libstdc++'s std::mutex carries no
// annotations). Same costs and rules as std::mutex and
// std::condition_variable, which they wrap; not copyable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "okno/thread_annotations.hpp"

namespace okno {

class OKNO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OKNO_ACQUIRE() { mu_.lock(); }
  void unlock() OKNO_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction; unlock() and lock() in between
// give it up for a while (e.g. around a call that must not run under it).
class OKNO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) OKNO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() OKNO_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() OKNO_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() OKNO_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits with mu held (the caller's MutexLock); mu is held again on return.
// Write the condition as a loop around wait so that the analysis sees the
// guarded reads under the lock: `while (!ready_) cv_.wait(mu_);`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) OKNO_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed first (the caller re-checks its condition).
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) OKNO_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) OKNO_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout);
  }

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace okno
