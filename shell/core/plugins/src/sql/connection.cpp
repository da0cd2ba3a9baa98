#include "sql/connection.hpp"

#include <sqlite3.h>

#include <thread>

#include "okno/text.hpp"
#include "sql/file_guard.hpp"

namespace okno::plugins {

std::string database_error(sqlite3* db) {
  if (db == nullptr) return "error returned from database: (code: 7) out of memory";
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
         to_valid_utf8(sqlite3_errmsg(db));
}

struct ConnectionThreads::Thread {
  Channel<Connection::Job> jobs;
  Mutex mu;                                   // guards db against a concurrent interrupt
  sqlite3* db OKNO_GUARDED_BY(mu) = nullptr;  // set while the handle is open
  std::string open_error;                     // written once by the thread before any job
};

std::size_t ConnectionThreads::size() {
  MutexLock lock(mu_);
  return threads_.size();
}

bool ConnectionThreads::wait_all_closed_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!threads_.empty() || callbacks_running_ != 0) {
    if (!cv_.wait_until(mu_, deadline)) return threads_.empty() && callbacks_running_ == 0;
  }
  return true;
}

void ConnectionThreads::when_all_closed(std::function<void()> done) {
  {
    MutexLock lock(mu_);
    if (!threads_.empty()) {
      when_all_closed_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void ConnectionThreads::interrupt_all() {
  MutexLock lock(mu_);
  for (Thread* t : threads_) {
    MutexLock handle(t->mu);
    if (t->db != nullptr) sqlite3_interrupt(t->db);
  }
}

void ConnectionThreads::add(Thread* t) {
  MutexLock lock(mu_);
  threads_.insert(t);
}

void ConnectionThreads::remove(Thread* t) {
  std::vector<std::function<void()>> done;
  {
    MutexLock lock(mu_);
    threads_.erase(t);
    if (threads_.empty()) done.swap(when_all_closed_);
    callbacks_running_ += done.empty() ? 0 : 1;
  }
  // Waiters wake after the callbacks have run.
  for (auto& f : done) f();
  {
    MutexLock lock(mu_);
    callbacks_running_ -= done.empty() ? 0 : 1;
  }
  cv_.notify_all();
}

Connection::Connection(const OpenParams& params, const std::shared_ptr<ConnectionThreads>& threads)
    : thread_(std::make_shared<ConnectionThreads::Thread>()) {
  threads->add(thread_.get());
  // The thread owns what it uses; the object may go first.
  auto body = [state = thread_, params, threads] {
    sqlite3* db = nullptr;
    // A path already known to hold a replaced file is not opened at all.
    std::optional<std::string> refused;
    if (auto path = resolved_path(params.filename)) refused = refused_path(*path);
    int rc = refused ? SQLITE_OK : sqlite3_open_v2(params.filename.c_str(), &db, params.flags, nullptr);
    if (!refused && rc == SQLITE_OK) {
      // A change of the file at the path reaches the handle as a job.
      refused = register_open(db, [weak = std::weak_ptr<ConnectionThreads::Thread>(state)] {
        if (auto s = weak.lock()) s->jobs.send([](sqlite3* h) { check_moved_and_empty_log(h); });
      });
    }
    if (!refused && rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    if (refused || rc != SQLITE_OK) {
      state->open_error = refused ? *refused : database_error(db);
      close_guarded(db);
      db = nullptr;
    } else {
      MutexLock lock(state->mu);
      state->db = db;
    }
    while (auto job = state->jobs.receive()) {
      (*job)(db);
    }
    {
      MutexLock lock(state->mu);
      state->db = nullptr;
    }
    // A handle still emptying the log of a replaced file no longer counts
    // as the pool's: the pool may finish closing meanwhile.
    bool removed = false;
    close_guarded(db, [&] {
      threads->remove(state.get());
      removed = true;
    });
    if (!removed) threads->remove(state.get());
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    threads->remove(thread_.get());
    throw;
  }
}

Connection::~Connection() { thread_->jobs.close(); }

void Connection::post(Job job) { thread_->jobs.send(std::move(job)); }

const std::string& Connection::open_error() const { return thread_->open_error; }

}  // namespace okno::plugins
