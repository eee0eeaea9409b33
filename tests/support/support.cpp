/*
 * Implements the shared test helpers: Base64 through OpenSSL, temporary folders, file reading and
 * writing, starting a program with a built environment while draining its output under a deadline,
 * and running work in a forked child under a deadline. It also builds a cpp-httplib loopback
 * server with two kinds of routes: those set on raw() before start(), and a locked table that
 * get() and post() extend at any time. start() reaches the table through catch-all GET and POST
 * handlers registered after raw()'s routes. It binds, widens the listening queue, then serves on a
 * background thread that stop() joins.
 */
#include "support/support.hpp"

#include "support/sanitized.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace zt {

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL. For
  // example, 5 bytes need 4*((5+2)/3)+1 = 9 characters of room, and resizing to the count it
  // returns (8) drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt joins a fresh random number with the attempt index. A false from
    // create_directory, for a taken name or an error, moves on to the next of 100 tries.
    auto candidate = base / ("zarn-test-" + std::to_string(rd()) + std::to_string(attempt));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // The stored path is canonical, with any symbolic links in the temporary base resolved.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only fixtures removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  // remove_all runs even if the permission walk stopped on an error. Every failure stays in ec, so
  // the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> inherited_env() {
  std::vector<std::string> out;
  // Only variables that are set are passed on, each as NAME=value.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
                           "LLVM_SYMBOLIZER_PATH"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  return out;
}

void fail_on_sanitizer_report(const std::string& program, int code, const std::string& err) {
#ifdef ZARN_SANITIZER_EXIT
  // Either the sanitizer's exit status or a SUMMARY line in standard error counts as a report, so
  // a program that reports and still exits with its own status is caught too.
  bool report = code == ZARN_SANITIZER_EXIT;
  for (const char* name : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer"})
    report = report || err.find(std::string("SUMMARY: ") + name) != std::string::npos;
  if (report)
    ADD_FAILURE() << program << " was stopped by a sanitizer or reported one (exit status " << code << "):\n"
                  << err;
#else
  (void)program, (void)code, (void)err;
#endif
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env, std::chrono::seconds timeout) {
  // The deadline scales with the build, e.g. the default 300 s becomes 1500 s under
  // ThreadSanitizer.
  timeout *= kGuardScale;
  std::map<std::string, std::string> vars;
  // The child's environment starts from PATH and the inherited sanitizer variables only. Entries
  // of env then override them, and a nullopt value removes a variable, even PATH.
  if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
  for (const auto& kv : inherited_env()) {
    const auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  // env_strings and argv_strings must outlive posix_spawn, because envp and argv point into their
  // buffers.
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 places on 1 and 2.
  // Standard input is /dev/null, so a program that reads it sees end of file instead of waiting.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends at once; an open writer here would keep read from ever seeing
  // end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  RunResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  // One deadline covers the whole run. Once it passes, the child gets SIGKILL and the loop stops
  // without draining further output.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      timed_out = true;
      break;
    }
    // Each poll waits at most 60 s even when more time is left. EINTR retries, and any other poll
    // error ends the draining.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      // A read of 0 (end of file) or an error closes that pipe. The loop ends once both are
      // closed, after every holder of the write ends has exited.
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (const auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills in its resource use, and ru_maxrss is reported in kilobytes on
  // Linux.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A death by signal, including the time-out's SIGKILL, gives code -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.max_rss_kib = usage.ru_maxrss;
  if (timed_out) result.err += "timed out after " + std::to_string(timeout.count()) + " s\n";
  fail_on_sanitizer_report(program, result.code, result.err);
  return result;
}

RunResult run_app(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  return run(ZARN_APP_EXE, args, env);
}

bool ends_within(std::chrono::seconds timeout, const std::function<void()>& work) {
  timeout *= kGuardScale;
  // The work runs in a forked child, so a hang can be ended with SIGKILL without touching this
  // process. The child leaves through _exit(0), skipping the copied process's atexit handlers and
  // static destructors. A child that dies any other way or exits non-zero counts as not ending.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    work();
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // The child is checked every 10 ms with WNOHANG. Past the deadline it is killed and reaped
  // before false is returned.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing or unreadable file gives the same empty string as an empty file.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // Parent folders are created first, and create_directories throws if it cannot make them.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::filesystem::path test_ca_dir() { return ZARN_TEST_CA_DIR; }

namespace {

std::unique_ptr<httplib::Server> make_server(bool tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  // An HTTPS server needs server.pem and server.key from the test CA folder. Without them the
  // constructor throws instead of serving plain HTTP.
  const auto dir = test_ca_dir();
  if (dir.empty() || !std::filesystem::exists(dir / "server.pem"))
    throw std::runtime_error("no test CA: run the tests through ctest (fixture test_ca)");
  auto server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  if (!server->is_valid()) throw std::runtime_error("the test CA's server certificate does not load");
  return server;
}

}  // namespace

struct LoopbackServer::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

// Port 0 becomes the build's fixed test port, while -1 is kept until start() binds any free port.
LoopbackServer::LoopbackServer(int port, bool tls)
    : tls_(tls), server_(make_server(tls)), port_(port ? port : ZARN_TEST_PORT) {}

httplib::Server& LoopbackServer::raw() {
  if (started_) throw std::logic_error("the server already serves: add its routes with get() or post()");
  return *server_;
}

void LoopbackServer::get(const std::string& pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
void LoopbackServer::post(const std::string& pattern, Handler handler) { add("POST", pattern, std::move(handler)); }

void LoopbackServer::add(const char* method, const std::string& pattern, Handler handler) {
  // Routes are shared pointers to const. dispatch() can then copy the table under the lock and run
  // handlers without holding it while add() appends.
  auto route = std::make_shared<const Route>(Route{method, std::regex(pattern), std::move(handler)});
  std::lock_guard lock(routes_mu_);
  routes_.push_back(std::move(route));
}

void LoopbackServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard lock(routes_mu_);
    routes = routes_;
  }
  // Routes are tried in the order they were added. The first with the request's method and a
  // pattern matching the whole path handles it, and no match gives 404.
  for (const auto& route : routes) {
    if (route->method != req.method) continue;
    // The library hands its handlers a const request whose matches it has just set; these
    // are the matches of this route's own pattern instead.
    auto& matches = const_cast<httplib::Request&>(req).matches;
    if (!std::regex_match(req.path, matches, route->pattern)) continue;
    route->handler(req, res);
    return;
  }
  res.status = 404;
}

// A fixed port can be held for a moment as the local end of another test's client connection
// (it lies in the ephemeral range): such a hold ends by itself, a real clash does not.
bool LoopbackServer::bind_fixed_port() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Binding is retried every 100 ms for up to 10 s, so a passing hold on the port is waited out
  // while a lasting clash makes start() throw.
  while (!server_->bind_to_port("127.0.0.1", port_)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

LoopbackServer::Serving LoopbackServer::start() {
  // The library's default also sets SO_REUSEPORT, which lets a server of another test run
  // share the port silently; a clash must fail the bind instead.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_ = sock;  // the last one made is the one bound
  });
  // For -1 the port the kernel chose replaces port_, so origin() reports it.
  if (port_ < 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  } else if (!bind_fixed_port()) {
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port_));
  }
  // The library listens with a queue of 5. A launcher opens dozens of connections at once (its
  // feeds, its downloads), and on a busy machine the accepting thread falls behind: the kernel
  // then drops the handshakes past the queue, and each dropped one costs the client a second or
  // more of retries. Listening again on the bound socket sets a queue that takes such a burst.
  if (::listen(listening_, kListenQueue) != 0)
    throw std::runtime_error("cannot set the listening queue of 127.0.0.1:" + std::to_string(port_));
  // Routes added later come through the table, behind every route of raw().
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  started_ = true;
  // started_ is set before the serving thread starts, so raw() refuses from then on.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // start() waits up to about one second (500 waits of 2 ms) for the library to report running,
  // and returns even if it never does.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return Serving(*this);
}

void LoopbackServer::stop() {
  server_->stop();
  // stop() runs from both the Serving guard and the destructor, and joinable() makes the second
  // call skip the join.
  if (thread_.joinable()) thread_.join();
}

LoopbackServer::~LoopbackServer() { stop(); }

}  // namespace zt
