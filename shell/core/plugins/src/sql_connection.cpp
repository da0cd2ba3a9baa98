/*
 * Each SQLite handle lives on a detached thread that opens it, runs the jobs from its channel
 * until the channel is closed and drained, then closes the handle and leaves the shared
 * ConnectionThreads set. That set lets a pool interrupt every live handle, wait until none is
 * left, or queue callbacks for that moment. run() posts a job and blocks on a future, so the job's
 * exception comes back as a Refusal text.
 */
#include "sql_connection.hpp"

#include <sqlite3.h>

#include <exception>
#include <future>
#include <thread>

#include "okno/text.hpp"
#include "plugin_support.hpp"

namespace okno::plugins {

std::string database_error(sqlite3* db) {
  // A null handle has no error to ask for, so the failed open gets a fixed out-of-memory text.
  if (db == nullptr) return "error returned from database: (code: 7) out of memory";
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
         to_valid_utf8(sqlite3_errmsg(db));
}

struct ConnectionThreads::Member {
  Channel<Connection::Job> jobs;
  Mutex mu;                                   // guards db against a concurrent interrupt
  sqlite3* db OKNO_GUARDED_BY(mu) = nullptr;  // set while the handle is open
  std::string open_error;                     // written once by the thread before any job
};

std::size_t ConnectionThreads::size() {
  MutexLock lock(mu_);
  return members_.size();
}

bool ConnectionThreads::wait_empty_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!members_.empty() || firing_ != 0) {
    // At the deadline the state is read once more, so an emptying that races the time-out still
    // reports true.
    if (!cv_.wait_until(mu_, deadline)) return members_.empty() && firing_ == 0;
  }
  return true;
}

// Queued callbacks are run by the remove() that empties the set; with no member, done runs at once
// outside the lock.
void ConnectionThreads::when_empty(std::function<void()> done) {
  {
    MutexLock lock(mu_);
    if (!members_.empty()) {
      on_empty_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void ConnectionThreads::interrupt_all() {
  MutexLock lock(mu_);
  for (Member* m : members_) {
    MutexLock handle(m->mu);
    // The member's lock keeps its thread from clearing and closing db between this check and the
    // interrupt.
    if (m->db != nullptr) sqlite3_interrupt(m->db);
  }
}

void ConnectionThreads::add(Member* m) {
  MutexLock lock(mu_);
  members_.insert(m);
}

void ConnectionThreads::remove(Member* m) {
  std::vector<std::function<void()>> done;
  {
    MutexLock lock(mu_);
    members_.erase(m);
    if (members_.empty()) done.swap(on_empty_);
    // firing_ counts removes whose callbacks are still running, and wait_empty_until waits for
    // them too.
    firing_ += done.empty() ? 0 : 1;
  }
  // Waiters wake after the callbacks have run.
  for (auto& f : done) f();
  {
    MutexLock lock(mu_);
    firing_ -= done.empty() ? 0 : 1;
  }
  cv_.notify_all();
}

Connection::Connection(const OpenParams& params, const std::shared_ptr<ConnectionThreads>& threads)
    : state_(std::make_shared<ConnectionThreads::Member>()) {
  // The member is added before the thread exists, so its remove() can never come first; a failed
  // thread start undoes it below.
  threads->add(state_.get());
  // The thread owns what it uses; the object may go first.
  auto body = [state = state_, params, threads] {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(params.filename.c_str(), &db, params.flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      // This is written before the first job is received, so a job reading open_error() sees it.
      // Closing a null handle does nothing.
      state->open_error = database_error(db);
      sqlite3_close_v2(db);
      db = nullptr;
    } else {
      MutexLock lock(state->mu);
      state->db = db;
    }
    while (auto job = state->jobs.receive()) {
      (*job)(db);
    }
    {
      // db is cleared under the lock before the close, so interrupt_all() never sees a closed
      // handle.
      MutexLock lock(state->mu);
      state->db = nullptr;
    }
    if (db != nullptr) sqlite3_close_v2(db);
    threads->remove(state.get());
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    threads->remove(state_.get());
    throw;
  }
}

// The thread still runs the jobs already queued before its loop ends; this destructor does not
// wait for it.
Connection::~Connection() { state_->jobs.close(); }

void Connection::post(Job job) { state_->jobs.send(std::move(job)); }

const std::string& Connection::open_error() const { return state_->open_error; }

void Connection::run(const std::function<void(sqlite3*)>& job) {
  // A refusal thrown by job crosses back as its text, not as an exception
  // object shared between threads.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto finished = done->get_future();
  // job is captured by reference; run() returns only after set_value, so the job is used only
  // while the caller still holds it.
  post([&job, done, this](sqlite3* db) {
    std::optional<std::string> failure;
    try {
      if (db == nullptr) throw Refusal{open_error()};
      job(db);
    } catch (const Refusal& r) {
      failure = r.what();
    } catch (const std::exception& e) {
      failure = std::string("internal error: ") + e.what();
    } catch (...) {
      failure = "internal error";
    }
    done->set_value(std::move(failure));
  });
  if (auto failure = finished.get()) throw Refusal{*failure};
}

}  // namespace okno::plugins
