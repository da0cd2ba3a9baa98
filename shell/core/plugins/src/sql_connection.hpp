#pragma once
// One SQLite connection whose handle lives on a thread of its own. Work
// reaches that thread over a channel; run() waits for it to finish. The
// handle is opened and closed on the same thread. Not copyable.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sqlite3;

namespace okno::plugins {

// A blocking multi-producer queue; receive() yields nothing once closed and
// drained.
template <typename T>
class Channel {
 public:
  void send(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Every handle the plugin opens waits this long for a lock held by another
// connection (of this process or another) before SQLite reports SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// How to open a database file.
struct OpenSpec {
  std::string filename;  // UTF-8, already percent-decoded
  int flags = 0;         // SQLITE_OPEN_*
};

// "error returned from database: (code: N) text" for the handle's last error,
// with the extended result code.
std::string database_error(sqlite3* db);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the file on a new thread, switches extended result codes and
  // foreign keys on. On failure returns nullptr and sets *error.
  static std::unique_ptr<Connection> open(const OpenSpec& spec, std::string* error);

  ~Connection();  // closes the handle on its thread and joins it
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs job with the handle on the connection's thread and returns when it
  // has finished; a Refusal (or other exception) thrown by job is thrown
  // here as a Refusal.
  void run(const std::function<void(sqlite3*)>& job);

  Clock::time_point created() const { return created_; }

 private:
  Connection() = default;
  void loop(OpenSpec spec);

  Channel<std::function<void(sqlite3*)>> jobs_;
  std::thread thread_;
  Clock::time_point created_ = Clock::now();
};

}  // namespace okno::plugins
