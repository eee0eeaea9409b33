/*
 * Runs page command bodies as numbered tasks. spawn queues a task for a fixed set of joined worker
 * threads. spawn_blocking queues it for a pool of detached threads, which grows whenever too few
 * are idle and shrinks after ten idle seconds. Both paths end either in execute, which turns any
 * exception into failure text for the task's done callback, or in cancel once shutdown has begun.
 * One mutex guards both queues, the pool counters and the stop flags. shutdown cancels what is
 * queued, joins the workers and waits until every pool thread has left.
 */
#include "lib/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "base/fatal.hpp"

namespace lib {

namespace {

// Task ids are shared by every Runtime in the process and start at 1. fetch_add keeps them unique
// across threads.
std::atomic<std::uint64_t> g_next_task{1};
constexpr auto kIdleKeep = std::chrono::seconds(10);

}  // namespace

std::string quote_message(std::string_view message) {
  std::string out = "\"";
  for (unsigned char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Runtime::Runtime(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Never destroyed: pool threads may still be running bodies when the process exits.
  static Runtime* rt = new Runtime(2);
  return *rt;
}

void Runtime::execute(Task& t) {
  std::expected<void, std::string> result;
  try {
    t.fn();
  } catch (const base::FatalStop& stop) {
    // A fatal stop ends only this task, and is printed as on the command line.
    std::fprintf(stderr, "%s\n", stop.what());
    std::fflush(stderr);
    result = std::unexpected("task " + std::to_string(t.id) + " panicked with message " +
                             quote_message(stop.what()));
  } catch (const std::exception& e) {
    result = std::unexpected("task " + std::to_string(t.id) + " panicked with message " +
                             quote_message(e.what()));
  } catch (...) {
    result = std::unexpected("task " + std::to_string(t.id) + " panicked");
  }
  t.fn = nullptr;  // release what the body captured (guards included) before reporting
  if (t.done) {
    try {
      t.done(std::move(result));
    } catch (...) {
      std::fprintf(stderr, "[runtime] a completion of task %llu failed\n",
                   static_cast<unsigned long long>(t.id));
    }
  }
}

// done still runs for a cancelled task, with an error text, so whoever waits on it hears the
// outcome. Exceptions thrown by done are dropped.
void Runtime::cancel(Task& t) {
  t.fn = nullptr;
  if (t.done) {
    try {
      t.done(std::unexpected("task " + std::to_string(t.id) + " was cancelled"));
    } catch (...) {
    }
  }
}

std::uint64_t Runtime::spawn(std::function<void()> fn, Done done) {
  Task t{g_next_task.fetch_add(1), std::move(fn), std::move(done)};
  const auto id = t.id;
  {
    std::unique_lock lock(mutex_);
    // Once shutdown has begun, the task is not queued. It is cancelled at once on the calling
    // thread, and its id is still returned.
    if (!stopping_) {
      queue_.push_back(std::move(t));
      lock.unlock();
      cv_.notify_one();
      return id;
    }
  }
  cancel(t);
  return id;
}

std::uint64_t Runtime::spawn_blocking(std::function<void()> body, Done done) {
  Task t{g_next_task.fetch_add(1), std::move(body), std::move(done)};
  const auto id = t.id;
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    cancel(t);
    return id;
  }
  pool_queue_.push_back(std::move(t));
  // Compares idle threads with all queued pool tasks, this one included. For example, with 2 idle
  // and 3 queued, one more thread is started, so no body waits behind another.
  if (pool_idle_ >= pool_queue_.size()) {
    lock.unlock();
    pool_cv_.notify_one();
    return id;
  }
  // No idle thread for it: the pool grows by one.
  ++pool_threads_;
  try {
    std::thread([this] { pool_loop(); }).detach();
  } catch (const std::system_error& e) {
    // The lock is still held, so the task just pushed is still the last one. It is taken back and
    // reported to its done as failed, after the counter is undone.
    --pool_threads_;
    Task lost = std::move(pool_queue_.back());
    pool_queue_.pop_back();
    lock.unlock();
    if (lost.done)
      lost.done(std::unexpected("task " + std::to_string(lost.id) +
                                " panicked with message " +
                                quote_message(std::string("unable to start a thread: ") + e.what())));
  }
  return id;
}

void Runtime::worker_loop() {
  for (;;) {
    Task t;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      if (stopping_) return;       // queued tasks are cancelled by shutdown
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    execute(t);
  }
}

void Runtime::pool_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!pool_queue_.empty() && !stopping_) {
      Task t = std::move(pool_queue_.front());
      pool_queue_.pop_front();
      lock.unlock();
      execute(t);
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++pool_idle_;
    // Idle threads are counted so spawn_blocking can reuse them instead of starting new ones. A
    // thread that stays idle for kIdleKeep (10 s) with nothing queued leaves the loop.
    bool woke = pool_cv_.wait_for(lock, kIdleKeep, [&] { return stopping_ || !pool_queue_.empty(); });
    --pool_idle_;
    if (!woke) break;
  }
  // notify_all also wakes shutdown, which waits on pool_cv_ for pool_threads_ to reach zero.
  --pool_threads_;
  pool_cv_.notify_all();
}

void Runtime::shutdown() {
  std::deque<Task> left;
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      // Another call stops the runtime, or has: return once it has.
      stopped_cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    // Tasks from both queues are collected under the lock but cancelled after it is released, so
    // their done callbacks run without the mutex held.
    stopping_ = true;
    left.swap(queue_);
    for (auto& t : pool_queue_) left.push_back(std::move(t));
    pool_queue_.clear();
    workers.swap(workers_);
  }
  cv_.notify_all();
  pool_cv_.notify_all();
  for (auto& t : left) cancel(t);
  for (auto& w : workers)
    if (w.joinable()) w.join();
  // Pool threads are detached; wait until the running bodies have finished.
  std::unique_lock lock(mutex_);
  pool_cv_.wait(lock, [&] { return pool_threads_ == 0; });
  stopped_ = true;
  lock.unlock();
  stopped_cv_.notify_all();
}

std::size_t Runtime::pool_threads() const {
  std::lock_guard lock(mutex_);
  return pool_threads_;
}

}  // namespace lib
