#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::fs {

namespace {
std::string os_error(int err) {
  return std::strerror(err);
}
}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view content, std::optional<unsigned> mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? static_cast<mode_t>(*mode) : 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  // A temporary file left from before keeps its old mode unless it is set here.
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Moves system_moves() {
  return Moves{
      [](const std::filesystem::path& a, const std::filesystem::path& b, std::error_code& ec) {
        ec.clear();
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
          ec = std::error_code(errno, std::generic_category());
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
        std::filesystem::rename(from, to, ec);
      }};
}

std::expected<std::filesystem::path, SwapFailure> swap_into_place(const std::filesystem::path& target,
                                                                 const std::filesystem::path& fresh,
                                                                 const std::filesystem::path& aside,
                                                                 const Moves& moves) {
  std::error_code ec;
  moves.exchange(target, fresh, ec);
  if (!ec) return fresh;
  // Refused: move the installed copy aside, then the new copy onto its name.
  moves.rename(target, aside, ec);
  if (ec) return std::unexpected(SwapFailure{SwapFailure::aside, ec, true});
  moves.rename(fresh, target, ec);
  if (!ec) return aside;
  std::error_code back;
  moves.rename(aside, target, back);
  return std::unexpected(SwapFailure{SwapFailure::into_place, ec, !back});
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO does not hold the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  const auto fail = [fd](std::string text) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large);
  // One byte past the limit tells a file that grew meanwhile.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (got > max_bytes) return fail(too_large);
      out.resize(std::min<std::uint64_t>(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::fs
