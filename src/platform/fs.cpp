#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::fs {

namespace {
std::string os_error(int err) {
  return std::strerror(err);
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int lock_fd(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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
  if (const int e = write_all(fd, content); e != 0) {
    ::close(fd);
    return std::unexpected(os_error(e));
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
  if (const int e = lock_fd(fd, LOCK_EX); e != 0) {
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct LockedTemp {
  std::filesystem::path path;
  int fd;
};

// `content` in a new file beside `target` under a name of this process, locked before it is
// written.
std::expected<LockedTemp, std::string> locked_temp(const std::filesystem::path& target, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp =
      target.parent_path() / ("." + target.filename().native() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  int e = lock_fd(fd, LOCK_EX);
  if (e == 0) e = write_all(fd, content);
  if (e != 0) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  return LockedTemp{tmp, fd};
}

}  // namespace

std::expected<OwnedRecord, std::string> OwnedRecord::create(const std::filesystem::path& path,
                                                            std::string_view content) {
  auto tmp = locked_temp(path, content);
  if (!tmp) return std::unexpected(tmp.error());
  // A hard link never replaces a file that is there.
  const int e = ::link(tmp->path.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp->path.c_str());
  if (e != 0) {
    ::close(tmp->fd);
    return std::unexpected(os_error(e));
  }
  return OwnedRecord(path, tmp->fd);
}

std::optional<OwnedRecord> OwnedRecord::take_abandoned(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat held {}, named {};
  // The lock must be on the file the name still holds, not on one removed or replaced meanwhile.
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || lock_fd(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    ::close(fd);
    return std::nullopt;
  }
  return OwnedRecord(path, fd);
}

std::expected<void, std::string> OwnedRecord::rewrite(std::string_view content) {
  auto tmp = locked_temp(path_, content);
  if (!tmp) return std::unexpected(tmp.error());
  if (std::rename(tmp->path.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp->path.c_str());
    ::close(tmp->fd);
    return std::unexpected(os_error(e));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = tmp->fd;
  return {};
}

std::expected<std::string, std::string> OwnedRecord::read(std::uint64_t max_bytes) const {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  }
}

void OwnedRecord::remove() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

OwnedRecord::~OwnedRecord() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::fs
