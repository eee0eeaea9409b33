// The asynchronous runtime of the page commands: numbered tasks on a few workers, and a
// blocking pool that grows one thread per running body (idle threads are kept a while).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lib {

class Runtime {
 public:
  // A failed task: its description ("task 7 panicked with message \"…\"").
  using Done = std::function<void(std::expected<void, std::string>)>;

  explicit Runtime(unsigned workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime (started on first use).
  static Runtime& global();

  // Runs fn as a new task on a worker; done (on that worker) learns whether it failed.
  std::uint64_t spawn(std::function<void()> fn, Done done = {});
  // Runs body as a new task on the blocking pool, never waiting for a free thread.
  std::uint64_t spawn_blocking(std::function<void()> body, Done done = {});

  // Stops taking work; tasks not yet started end as cancelled. Waits for the workers, also
  // when another thread's call is the one stopping them.
  void shutdown();

  // Live threads of the blocking pool (busy and idle).
  std::size_t pool_threads() const;

 private:
  struct Task {
    std::uint64_t id;
    std::function<void()> fn;
    Done done;
  };
  static void execute(Task& t);
  static void cancel(Task& t);
  void worker_loop();
  void pool_loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable pool_cv_;
  std::condition_variable stopped_cv_;
  std::deque<Task> queue_;
  std::deque<Task> pool_queue_;
  std::vector<std::thread> workers_;
  std::size_t pool_threads_ = 0;
  std::size_t pool_idle_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;  // a shutdown has ended: workers joined, the pool empty
};

// The text of a panic message as the runtime quotes it: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string quote_message(std::string_view message);

// Runs body on the global runtime's blocking pool and hands its value, or the task's
// failure text, to then (on the pool thread, once the body has returned).
template <class T>
void blocking(std::function<T()> body, std::function<void(std::expected<T, std::string>)> then) {
  auto slot = std::make_shared<std::optional<T>>();
  Runtime::global().spawn_blocking(
      [body = std::move(body), slot] { slot->emplace(body()); },
      [slot, then = std::move(then)](std::expected<void, std::string> r) {
        if (!r) {
          then(std::unexpected(r.error()));
          return;
        }
        then(std::move(**slot));
      });
}

}  // namespace lib
