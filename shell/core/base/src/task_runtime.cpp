/*
 * Runs queued tasks on a fixed set of threads. spawn pushes onto queue_ under mu_ and wakes one
 * worker. Each worker pops tasks in order until stopping_ is set and the queue is empty, then
 * decrements running_ and signals ended_. shutdown and shutdown_within set stopping_, and the
 * destructor waits on ended_ so that detached workers never outlive the object.
 */
#include "okno/task_runtime.hpp"

#include <algorithm>

namespace okno {

TaskRuntime::TaskRuntime(unsigned workers) {
  // hardware_concurrency may return 0 when unknown; max makes the count at least two.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  running_ = workers;
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() {
  shutdown();
  // Workers left running by shutdown_within still use this object.
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  // Once stopping, the task runs on the calling thread, outside the lock.
  task();
}

void TaskRuntime::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool TaskRuntime::shutdown_within(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended;
  {
    std::unique_lock lock(mu_);
    // A stop that already finished returns at once.
    if (stopping_ && threads_.empty()) return true;
    stopping_ = true;
    cv_.notify_all();
    ended = ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }
  // All threads are either joined or all detached. After a timeout, the workers still running keep
  // using this object until the destructor's wait.
  for (auto& t : threads_) ended ? t.join() : t.detach();
  threads_.clear();
  return ended;
}

void TaskRuntime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping_ is set, so queued tasks drain before any
      // worker leaves.
      if (queue_.empty()) {
        --running_;
        ended_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace okno
