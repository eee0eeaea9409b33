// Benchmark equipment: running a program (wall time, exit status, peak resident memory),
// large incompressible archives, and a loopback server streaming a file.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

extern char** environ;

namespace {

struct Child {
  int code = -1;
  double seconds = 0;
  long max_rss_kib = 0;
  long max_threads = 0;  // the most threads the program was seen with, when asked for
};

// The number of threads of a process, 0 when it is gone.
inline long threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return 0;
}

// The program that /usr/bin/time (pid) started, 0 before it has started.
inline pid_t timed_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// Runs a program with the given environment (added to this process's, in place of a variable
// of the same name), output discarded. It
// is started by /usr/bin/time, whose small process reports its peak resident size: a child
// started from this process directly would report this process's size when it is larger.
// With `count_threads` the program's thread count is sampled every millisecond; with `output`
// its standard output is written to that file.
inline Child run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                 bool count_threads = false, const std::string& output = {}) {
  std::vector<std::string> env_store;
  const auto replaced = [&](std::string_view var) {
    const auto name = var.substr(0, var.find('=') + 1);
    for (const auto& e : extra_env)
      if (e.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char report[] = "/tmp/zarn-bench-rss-XXXXXX";
  const int report_fd = mkstemp(report);
  if (report_fd < 0) throw std::runtime_error("cannot make a temporary file");
  close(report_fd);
  std::vector<std::string> timed = {"/usr/bin/time", "-q", "-f", "%M", "-o", report};
  timed.insert(timed.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : timed) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  long max_threads = 0;
  if (count_threads) {
    pid_t program = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (program == 0) program = timed_child(pid);
      if (program != 0) max_threads = std::max(max_threads, threads_of(program));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    waitpid(pid, &status, 0);
  }
  Child c;
  c.max_threads = max_threads;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream(report) >> c.max_rss_kib;
  std::filesystem::remove(report);
  return c;
}

inline void must(const Child& c, const std::string& what) {
  if (c.code != 0) throw std::runtime_error(what + " failed");
}

// `mib` MiB of pseudo-random bytes, so an archive of them is as large as they are.
inline void write_random(const std::filesystem::path& file, std::size_t mib, std::uint64_t seed) {
  std::ofstream blob(file, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    blob.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A gzip-compressed (fastest level) tar of `member` of the folder.
inline void make_tar_gz(const std::filesystem::path& folder, const std::string& member, const std::filesystem::path& out) {
  must(run({"/bin/sh", "-c", "tar -cf - -C '" + folder.string() + "' '" + member + "' | gzip -1 > '" + out.string() + "'"}),
       "making the archive");
}

// Serves one file at `route` on 127.0.0.1 (any free port), read from disk as it is sent.
struct FileServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  FileServer(const std::string& route, const std::filesystem::path& file) {
    const auto size = std::filesystem::file_size(file);
    server.Get(route, [file, size](const httplib::Request&, httplib::Response& res) {
      auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
      res.set_content_provider(size, "application/octet-stream",
                               [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static thread_local std::vector<char> buf(1 << 20);
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
                                 sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                                 return true;
                               });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FileServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace
