// Running a program from a benchmark: wall time, exit status and peak resident memory.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, read by run so that extra_env is added to what this process already has
// rather than replacing it.
extern char** environ;

namespace {

// Result of one run: code is the exit status, or -1 when the program ended by a signal, seconds is
// the wall time from just before the spawn until the child was reaped, and max_rss_kib is the
// child's peak resident size as wait4 reports it, in KiB on Linux.
struct Child {
  int code = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs a program with the given environment (added to this process's), output discarded.
Child run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  // Every variable is copied into strings that live until the spawn returns, so envp can point
  // into them; an extra entry whose name is already set is appended after the inherited one, and
  // both are kept.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Only standard output and standard error go to /dev/null; standard input is inherited.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before posix_spawnp, so seconds also covers finding and starting the program.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  // wait4 blocks until this child ends and fills ru with that child's own resource use, so
  // ru_maxrss is its peak and not this process's.
  wait4(pid, &status, 0, &ru);
  Child c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.max_rss_kib = ru.ru_maxrss;
  return c;
}

// Throws unless the program exited normally with status 0; a run killed by a signal has code -1
// and fails here too.
void must(const Child& c, const std::string& what) {
  if (c.code != 0) throw std::runtime_error(what + " failed");
}

}  // namespace
