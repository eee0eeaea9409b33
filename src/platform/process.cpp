/*
 * Starts programs with posix_spawn in three ways. `run` captures standard output and error through
 * two close-on-exec pipes, which it polls until both close, then reaps the child. `run_attached`
 * may feed standard input through a pipe, then waits. `spawn_detached` starts the program in a new
 * session and reaps it on a detached thread. A process-wide `Children` record, guarded by one
 * mutex, lists the process groups that `run` is waiting on, so `end_children` can signal them and
 * wait until `run` erases each one after reaping it; the deadline from `end_programs_at` is
 * checked on every pass of `run`'s read loop.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace platform::process {
namespace {

// The pointers borrow the strings' storage, so `program` and `args` must outlive the vector until
// posix_spawn has used it. For "/bin/ls" with {"-l"} the result is {"/bin/ls", "-l", nullptr},
// hence the reserve of size + 2.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of programs that other threads spawn meanwhile; the child's own
  // copy comes through dup2, which leaves the new descriptor without the flag.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  // Closing whatever ends remain lets every early return release the pipe.
  ~Pipe() {
    close_read();
    close_write();
  }
};

// The exit code (-1 when not a normal exit) and the status as text.
int wait_for(pid_t pid, std::string* text = nullptr) {
  int status = 0;
  // A signal handler interrupting waitpid is not a failure, so EINTR retries.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (text) *text = std::string("wait failed: ") + std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    if (text) *text = "exit status: " + std::to_string(WEXITSTATUS(status));
    return WEXITSTATUS(status);
  }
  if (text && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    *text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives null for a signal it does not know, and then only the number is shown.
    if (const char* abbrev = ::sigabbrev_np(sig)) *text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) *text += " (core dumped)";
  }
  return -1;
}

// The programs `run` waits for, each the leader of its own process group.
struct Children {
  std::mutex mu;
  std::condition_variable reaped;
  std::set<pid_t> running;
  bool ending = false;
  std::thread::id ender;  // while ending, the one thread that may still start programs
  std::optional<std::chrono::steady_clock::time_point> deadline;  // programs end by then
};

// Never destroyed: threads may still wait for their programs while the process exits.
Children& children() {
  static Children& c = *new Children;
  return c;
}

}  // namespace

void end_children(std::chrono::milliseconds grace) {
  Children& c = children();
  std::unique_lock lock(c.mu);
  c.ending = true;
  c.ender = std::this_thread::get_id();
  // posix_spawnattr_setpgroup(0) made each program lead a group whose id is its pid, so killpg
  // with that pid also reaches the program's own children.
  for (const pid_t p : c.running) ::killpg(p, SIGTERM);
  // `run` erases each reaped pid and notifies, so this returns early once every group has gone.
  if (c.reaped.wait_for(lock, grace, [&] { return c.running.empty(); })) return;
  for (const pid_t p : c.running) ::killpg(p, SIGKILL);
  // The result is ignored: after at most twice `grace` the function returns even with programs
  // still listed.
  c.reaped.wait_for(lock, grace, [&] { return c.running.empty(); });
}

void end_programs_at(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(children().mu);
  children().deadline = deadline;
}

std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       std::optional<int> working_folder) {
  Pipe out, err;
  // Pipe destructors close any end already opened when the second pipe fails.
  if (!out.open() || !err.open()) return std::unexpected(std::string(std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (working_folder) posix_spawn_file_actions_addfchdir_np(&actions, *working_folder);
  // Closes every descriptor above 2 in the child, including the pipes' original ends once dup2 has
  // copied them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The program starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = 0;
  {
    // Started and listed in one step, so that end_children misses none.
    std::lock_guard lock(children().mu);
    // Once ending, every other thread gets ECANCELED without a program being started.
    if (children().ending && std::this_thread::get_id() != children().ender)
      rc = ECANCELED;
    else
      rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc == 0) children().running.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go, or read would never see end-of-file and the loop would not
  // finish after the program exits.
  out.close_write();
  err.close_write();
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  Output result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int wait_ms = -1;
    {
      std::lock_guard lock(children().mu);
      if (children().deadline) {
        // Rounding up turns 0.4 ms left into 1 ms rather than 0, so the kill happens only once the
        // deadline has truly passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*children().deadline -
                                                                       std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Past the end of the process's time: the program goes, whatever it still holds open.
          ::killpg(pid, SIGKILL);
          break;
        }
        // The cap also keeps the value within an int; with no deadline, -1 makes poll wait for
        // output indefinitely.
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
      }
    }
    int n = ::poll(fds, 2, wait_ms);
    // A time-out only sends the loop back to recompute the time left.
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // An entry set to -1 is skipped here; POLLHUP also sets revents, and the read then returns 0
      // and retires that stream.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  // After a break at the deadline, this blocks until the killed leader is gone; the read ends
  // close when `out` and `err` are destroyed.
  result.code = wait_for(pid, &result.status);
  {
    std::lock_guard lock(children().mu);
    children().running.erase(pid);
  }
  // Notified after the lock is released so that `end_children` can take it straight away and see
  // the smaller set.
  children().reaped.notify_all();
  return result;
}

namespace {

// Writes everything to the descriptor with SIGPIPE held back from this thread, so a reader
// that exits early gives EPIPE instead of ending the process. A SIGPIPE raised meanwhile is
// taken off the thread's pending set before the old mask returns.
void feed(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigemptyset(&pending_before);
  sigpending(&pending_before);
  // Only a SIGPIPE raised by this write is consumed later; one already pending before the call
  // stays pending.
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Errors other than EPIPE end the writing silently, because the function reports nothing.
      broken = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken && !was_pending) {
    const timespec none{0, 0};
    // A zero timeout takes the pending SIGPIPE if there is one and returns at once otherwise.
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::expected<int, std::string> run_attached(const std::string& program, const std::vector<std::string>& args,
                                             std::optional<std::string_view> input) {
  Pipe in;
  // The pipe is opened only when there is input; otherwise both ends stay -1.
  if (input && !in.open()) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no blocked signals and the default SIGPIPE, whatever this thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child starts with the default SIGPIPE action even when this process ignores the signal.
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With the parent's read end closed, a child that exits turns further writes into EPIPE instead
  // of blocking.
  in.close_read();
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  if (input) feed(in.fd[1], *input);
  // Closing before waiting gives the child end-of-file; a child that reads to the end would
  // otherwise wait forever.
  in.close_write();
  // These programs are never listed in Children, so `end_children` does not signal them.
  return wait_for(pid);
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session and process group keep the program apart from this process's group and from
  // `end_children`.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The pid is captured by value; the thread's only job is to reap, so no zombie is left.
  std::thread([pid] { wait_for(pid); }).detach();
  return {};
}

}  // namespace platform::process
