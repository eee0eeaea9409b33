/*
 * Implements a loopback test server that accepts each connection on a thread of its own, reads the
 * request head, then hands the connection to the test's script, which sends bytes and keeps quiet
 * through Connection. The listening thread and every connection thread share the stopping flag and
 * the request count. The destructor sets the flag, joins the listener before the connection
 * threads, and closes the listening socket last.
 */
#include "support/paced_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zt {

// The loop is needed because one send may take only part of the bytes. MSG_NOSIGNAL turns a write
// to a closed peer into a failed return instead of a SIGPIPE that would end the test process.
bool PacedServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PacedServer::Connection::pause(std::chrono::milliseconds quiet) {
  const auto until = std::chrono::steady_clock::now() + quiet;
  for (;;) {
    if (stopping_.load()) return false;
    // The time left is measured again on each pass, so time spent reading client bytes counts
    // against the pause. For example, a 500 ms pause runs as polls of 200, 200 and about 100 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // Short polls, so that the server's end is seen soon.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (ready > 0) {
      char buf[4096];
      // Anything further the client sends is read and dropped; a hang-up ends the pause.
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0)
        return false;
    }
  }
}

PacedServer::PacedServer(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PacedServer::~PacedServer() {
  stopping_ = true;
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(fd_);
}

void PacedServer::serve() {
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c] {
      // The request head, then the script.
      std::string head;
      char buf[4096];
      // A head that never completes, because of 64 KiB without a blank line, the client's end or
      // the server's stop, skips the script and only closes the connection.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_.load()) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // The target is the text between the first two spaces of the request line, e.g. "GET
        // /hop/3 HTTP/1.1" gives "/hop/3".
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        ++requests_;
        Connection conn(c, first == std::string::npos ? "" : head.substr(first + 1, second - first - 1), stopping_);
        script_(conn);
      }
      ::close(c);
    });
  }
}

std::string ok_head(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

PacedServer::Script bursts(std::size_t size, int count, std::chrono::milliseconds every, std::atomic<int>& sent) {
  return [=, &sent](PacedServer::Connection& c) {
    // The length is announced in 64 bits as size times count, e.g. 5 bursts of 1000 give 5000,
    // whether or not every burst goes out.
    if (!c.send(ok_head(static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(count)))) return;
    const std::string burst(size, 'x');
    for (int i = 0; i < count; ++i) {
      // There is no pause before the first burst, and a failed pause or send returns before that
      // burst is counted.
      if (i > 0 && !c.pause(every)) return;
      if (!c.send(burst)) return;
      ++sent;
    }
  };
}

PacedServer::Script slow_redirects(std::chrono::milliseconds quiet) {
  return [quiet](PacedServer::Connection& c) {
    if (!c.pause(quiet)) return;
    // The number after the last slash picks the next hop, e.g. /hop/3 redirects to /hop/4, and a
    // path with no digits there parses as 0 and goes to /hop/1.
    const auto slash = c.path().rfind('/');
    const int hop = slash == std::string::npos ? 0 : std::atoi(c.path().c_str() + slash + 1);
    c.send("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(hop + 1) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

}  // namespace zt
