#pragma once
// A fixed pool of worker threads that runs tasks in submission order per free
// worker. Tasks must not throw. Not copyable.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace okno {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 0);  // 0: one per core, at least 2
  ~TaskRuntime();  // runs queued tasks, then joins (waits for detached workers too)
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a task for a worker thread. Safe from any thread.
  void spawn(std::function<void()> task);
  // Finishes queued tasks and joins the workers; later spawns run inline.
  void shutdown();
  // The same, but waits at most bound for the workers: those still busy
  // then are left running, detached, and the process may exit without them.
  // True when every worker has ended.
  bool shutdown_within(std::chrono::milliseconds bound);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  unsigned running_ = 0;  // workers that have not left work()
  std::condition_variable ended_;
};

}  // namespace okno
