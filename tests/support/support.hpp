// Shared test equipment: temporary folders, running the built executable, a loopback server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace zt {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int code = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the program's peak resident size
};

// The variables of this process that every program a test starts inherits: the sanitizers'
// options and suppressions ("NAME=value").
std::vector<std::string> inherited_env();

// In a sanitizer build, fails the current test when a program it ran was stopped by a
// sanitizer or printed a sanitizer's report (`err`, its standard error), whatever the test
// expects of it; `code` is the program's exit status. Does nothing in other builds.
void fail_on_sanitizer_report(const std::string& program, int code, const std::string& err);

// Runs a program with a clean environment (PATH and inherited_env()) plus `env`; a value of
// std::nullopt leaves that variable unset. A program still running after `timeout` is killed
// (code -1, "timed out" in err), so a stall fails the test instead of hanging it. A sanitizer's
// report from it fails the test (fail_on_sanitizer_report).
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::seconds timeout = std::chrono::seconds(300));

// Whether `work` ends within `timeout` when run in a forked copy of this process (killed
// otherwise), so that a reader gone quadratic fails its test instead of stalling it.
bool ends_within(std::chrono::seconds timeout, const std::function<void()>& work);

// Runs the built zarn-library-app.
RunResult run_app(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {});

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Standard Base64 with padding.
std::string base64(const std::string& bytes);
void write_file(const std::filesystem::path& p, const std::string& content);

// A cpp-httplib server on 127.0.0.1: port 0 is the test build's port, -1 any free port;
// serving in a background thread between start() and destruction. With `tls` it serves
// HTTPS with the certificate of the test CA (see test_ca_dir()).
class LoopbackServer {
 public:
  // Connections the kernel holds for the accepting thread (a burst of a whole scan's feeds).
  static constexpr int kListenQueue = 1024;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(int port = 0, bool tls = false);
  ~LoopbackServer();
  // The server to set up before start(): the serving threads read its routes unguarded, so
  // it is not handed out once it serves.
  httplib::Server& raw();
  // A route that may be added while the server serves, tried after the routes of raw(); the
  // handler sees req.matches of its own pattern.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Serving lasts until the returned guard goes, and the guard's end waits for the handlers
  // under way. Held where start() is called (`const auto serving = server.start();`), after
  // everything the routes use, it stops the server before those go, on an early return too.
  class [[nodiscard]] Serving {
   public:
    explicit Serving(LoopbackServer& server) : server_(&server) {}
    Serving(Serving&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    Serving& operator=(Serving&&) = delete;
    ~Serving() {
      if (server_) server_->stop();
    }

   private:
    LoopbackServer* server_;
  };
  Serving start();
  // Ends serving once the handlers under way have returned (the guard and the destructor do it too).
  void stop();
  int port() const { return port_; }
  std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

 private:
  struct Route;
  bool bind_fixed_port();
  void add(const char* method, const std::string& pattern, Handler handler);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_;
  int listening_ = -1;  // the bound socket, as the library's socket hook saw it
  bool started_ = false;
  std::mutex routes_mu_;
  std::vector<std::shared_ptr<const Route>> routes_;
};

// The folder of the test CA that a test build trusts (ca.pem, server.pem, server.key), made
// by the CTest fixture "test_ca"; empty when the build trusts no test CA.
std::filesystem::path test_ca_dir();

}  // namespace zt
