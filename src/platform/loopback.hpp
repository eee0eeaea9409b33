// A TCP listener on 127.0.0.1 and its accepted connections (POSIX sockets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::loopback {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  // Blocking, with a read time-out.
  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
  // Non-blocking mode (set_read_timeout makes it blocking again).
  std::expected<void, std::string> set_nonblocking();
  // In non-blocking mode: up to `max` bytes appended to `out`, with their count (0 when the
  // peer closed), none when nothing has arrived yet, or the error text.
  std::expected<std::optional<std::size_t>, std::string> try_read(std::string& out, std::size_t max);
  // All of `data`; the error text when it could not be sent.
  std::expected<void, std::string> write_all(std::string_view data);
  void close();

 private:
  friend class Listener;
  int fd_;
};

class Listener {
 public:
  // Binds and listens on 127.0.0.1:port (no SO_REUSEPORT); the error is the system's text.
  static std::expected<Listener, std::string> bind(std::uint16_t port);
  ~Listener();
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;

  // The port as the socket reports it.
  std::expected<std::uint16_t, std::string> port() const;
  std::expected<void, std::string> set_nonblocking();
  // A connection, none when nothing is waiting (non-blocking mode), or the error text.
  std::expected<std::optional<Connection>, std::string> accept();
  void close();

  // Waits at most `timeout` for a connection to accept or for bytes (or a close) on one of
  // `connections`: whether the listener is ready, then one flag per connection.
  std::expected<std::pair<bool, std::vector<bool>>, std::string> wait(const std::vector<const Connection*>& connections,
                                                                      std::chrono::milliseconds timeout) const;

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::loopback
