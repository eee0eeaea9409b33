#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::loopback {
namespace {

std::string os_error(int err = errno) { return std::strerror(err); }

std::expected<void, std::string> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0)
    return std::unexpected(os_error());
  return {};
}

}  // namespace

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> Connection::set_read_timeout(std::chrono::milliseconds timeout) {
  // SO_RCVTIMEO only bounds blocking reads, so the socket is made blocking first; e.g. 2500 ms
  // becomes tv_sec 2 and tv_usec 500000.
  if (auto b = set_blocking(fd_, true); !b) return b;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return std::unexpected(os_error());
  return {};
}

std::expected<void, std::string> Connection::set_nonblocking() { return set_blocking(fd_, false); }

std::expected<std::optional<std::size_t>, std::string> Connection::try_read(std::string& out, std::size_t max) {
  const std::size_t old = out.size();
  // The buffer is grown by max so recv can write straight into its tail; afterwards it is shrunk
  // to what arrived.
  out.resize(old + max);
  ssize_t n;
  do {
    n = ::recv(fd_, out.data() + old, max, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved before the resize, which may allocate and disturb it.
  const int err = errno;
  out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return std::optional<std::size_t>();
  if (n < 0) return std::unexpected(os_error(err));
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

std::expected<void, std::string> Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of raising SIGPIPE; partial
    // sends resume from where they stopped.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Listener, std::string> Listener::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error());
  // Wrapping the descriptor at once lets the destructor close it on every early error return
  // below.
  Listener listener(fd);
  // Lets a new sign-in bind while the last one's connections linger in TIME_WAIT; on Linux it
  // never lets two listeners share a port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return std::unexpected(os_error());
  if (::listen(fd, 128) < 0) return std::unexpected(os_error());
  return listener;
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// When bound with port 0 the system picks a free port; this reads back the one chosen.
std::expected<std::uint16_t, std::string> Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return std::unexpected(os_error());
  return ntohs(addr.sin_port);
}

std::expected<void, std::string> Listener::set_nonblocking() { return set_blocking(fd_, false); }

std::expected<std::pair<bool, std::vector<bool>>, std::string> Listener::wait(
    const std::vector<const Connection*>& connections, std::chrono::milliseconds timeout) const {
  std::vector<pollfd> fds;
  fds.reserve(connections.size() + 1);
  fds.push_back({fd_, POLLIN, 0});
  for (const Connection* c : connections) fds.push_back({c->fd_, POLLIN, 0});
  int n;
  do {
    // A negative timeout is clamped to 0 so poll returns at once instead of waiting without limit;
    // after an EINTR the full timeout starts again.
    n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(os_error());
  // Any returned event, POLLHUP and POLLERR included, marks an entry ready; entry 0 is the
  // listener, then the connections in order.
  std::pair<bool, std::vector<bool>> ready{fds[0].revents != 0, std::vector<bool>(connections.size())};
  for (std::size_t i = 0; i < connections.size(); ++i) ready.second[i] = fds[i + 1].revents != 0;
  return ready;
}

std::expected<std::optional<Connection>, std::string> Listener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Connection>(Connection(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Connection>();
    return std::unexpected(os_error());
  }
}

}  // namespace platform::loopback
