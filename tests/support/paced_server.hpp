// A raw HTTP listener on 127.0.0.1 whose every connection follows a script of the test: what
// it sends and how long it keeps quiet, for servers that pace their replies on purpose (bursts,
// slow redirects, a length announced and never sent).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zt {

class PacedServer {
 public:
  class Connection {
   public:
    Connection(int fd, std::string path, const std::atomic<bool>& stopping)
        : fd_(fd), path_(std::move(path)), stopping_(stopping) {}
    const std::string& path() const { return path_; }  // the request's target
    // Sends the bytes whole; false once the client is gone.
    bool send(std::string_view bytes);
    // Keeps quiet for `quiet`, or less: false as soon as the client hangs up (or the server stops).
    bool pause(std::chrono::milliseconds quiet);
    // Whether the client hung up within `limit`.
    bool closed_within(std::chrono::milliseconds limit) { return !pause(limit) && !stopping_.load(); }

   private:
    int fd_;
    std::string path_;
    const std::atomic<bool>& stopping_;
  };
  // Runs for each connection once its request head has arrived, on a thread of its own; the
  // connection is closed when it returns.
  using Script = std::function<void(Connection&)>;

  explicit PacedServer(Script script);
  ~PacedServer();
  PacedServer(const PacedServer&) = delete;
  PacedServer& operator=(const PacedServer&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve();
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The head of a 200 response announcing `length` bytes of body.
std::string ok_head(std::uint64_t length);

// A body of `count` bursts of `size` bytes, `every` apart, announced whole; `sent` counts the
// bursts that went out before the client hung up.
PacedServer::Script bursts(std::size_t size, int count, std::chrono::milliseconds every, std::atomic<int>& sent);

// Keeps quiet for `quiet`, then redirects /hop/N to /hop/N+1 (on a new connection).
PacedServer::Script slow_redirects(std::chrono::milliseconds quiet);

}  // namespace zt
