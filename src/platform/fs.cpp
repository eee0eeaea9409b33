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

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// A temporary name of this process beside `target`: ".NAME.<pid>.<n>.tmp".
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().native() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(counter.fetch_add(1)) + std::string(kTempSuffix));
}

// A file being written beside a target, locked (flock) by its writer from the start. Unnamed
// (O_TMPFILE) where the file system allows it, so that a writer that dies leaves nothing; else
// under a temporary name at once, which sweep_abandoned removes once the writer is gone.
struct Draft {
  int fd = -1;
  std::filesystem::path named;  // empty while the file has no name
};

// With `exact` the file has exactly those permission bits, else 0644 less the umask.
std::expected<Draft, std::string> draft(const std::filesystem::path& target, std::string_view content,
                                        std::optional<mode_t> exact) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const mode_t mode = exact.value_or(0644);
  Draft d;
  d.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (d.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    d.named = temp_name(target);
    d.fd = ::open(d.named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (d.fd < 0) return std::unexpected(os_error(errno));
  int e = lock_fd(d.fd, LOCK_EX);
  // Set before the content is there.
  if (e == 0 && exact && ::fchmod(d.fd, mode) != 0) e = errno;
  if (e == 0) e = write_all(d.fd, content);
  if (e != 0) {
    if (!d.named.empty()) ::unlink(d.named.c_str());
    ::close(d.fd);
    return std::unexpected(os_error(e));
  }
  return d;
}

// Gives the draft the name `name` as well, never replacing a file there (EEXIST); 0 or the errno.
int link_draft(const Draft& d, const std::filesystem::path& name) {
  if (!d.named.empty()) return ::link(d.named.c_str(), name.c_str()) == 0 ? 0 : errno;
  const std::string self = "/proc/self/fd/" + std::to_string(d.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: the descriptor itself (needs the privilege to do so).
  return ::linkat(d.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the name is one temp_name gives: ".NAME.<pid>.<n>.tmp".
bool temp_shaped(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  const auto last = name.rfind('.');
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1))) return false;
  name = name.substr(0, last);
  const auto pid = name.rfind('.');
  return pid != std::string_view::npos && pid > 0 && all_digits(name.substr(pid + 1));
}

}  // namespace

void sweep_abandoned(const std::filesystem::path& folder, std::string_view prefix) {
  const std::string start = "." + std::string(prefix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(start) || !temp_shaped(name)) continue;
    // This user's file, of the shape its writer gave it and locked by it while it lived.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (auto left = OwnedRecord::take_abandoned(it->path())) left->remove();
  }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content,
                                              std::optional<unsigned> mode) {
  sweep_abandoned(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."),
                  target.filename().native() + ".");
  auto d = draft(target, content, mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt);
  if (!d) return std::unexpected(d.error());
  // A rename needs a name: the draft gets one only now, for as long as the rename takes.
  std::filesystem::path tmp = d->named;
  if (tmp.empty()) {
    tmp = temp_name(target);
    if (const int e = link_draft(*d, tmp); e != 0) {
      ::close(d->fd);
      return std::unexpected(os_error(e));
    }
  }
  const int e = std::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (e != 0) ::unlink(tmp.c_str());
  ::close(d->fd);
  if (e != 0) return std::unexpected(os_error(e));
  return {};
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

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// Opened without waiting, so that a FIFO does not hold the open until a writer comes; a
// regular file only.
std::expected<OwnFile, std::string> open_regular(const std::filesystem::path& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return OwnFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, std::string> read_bounded(const OwnFile& file, std::uint64_t max_bytes) {
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (file.size > max_bytes) return std::unexpected(too_large);
  // One byte past the size tells a file that grew meanwhile.
  std::string out(static_cast<std::size_t>(file.size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (got > max_bytes) return std::unexpected(too_large);
      out.resize(std::min<std::uint64_t>(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  auto file = open_regular(path, 0);
  if (!file) return std::unexpected(file.error());
  return read_bounded(*file, max_bytes);
}

std::expected<OwnFile, std::string> open_own(const std::filesystem::path& path) {
  return open_regular(path, O_NOFOLLOW);
}

std::expected<std::string, std::string> read_own(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_own(path);
  if (!file) return std::unexpected(file.error());
  return read_bounded(*file, max_bytes);
}

std::expected<void, std::string> remove_own(const std::filesystem::path& path) {
  std::error_code ec;
  // A link is removed itself; nothing below a folder is followed either.
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<Fd, std::string> create_own(const std::filesystem::path& path, unsigned mode) {
  // A name taken again between the removal and the open is cleared once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto gone = remove_own(path); !gone) return std::unexpected(gone.error());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd) return fd;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

namespace {

// Removes what stands at a lock's name unless it is a regular file (which may be another
// process's lock), a folder only with `folders`; true when something was removed.
bool clear_non_lock(const std::filesystem::path& path, bool folders) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  if (S_ISDIR(st.st_mode) && !folders) return false;
  return remove_own(path).has_value();
}

}  // namespace

std::expected<void, std::string> make_folders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || part == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  }
  return {};
}

std::expected<std::optional<FileLock>, std::string> FileLock::take(const std::filesystem::path& path,
                                                                   const Options& options, bool wait) {
  if (path.has_parent_path())
    if (auto made = make_folders(path.parent_path()); !made) return std::unexpected(made.error());
  std::string failure = os_error(EEXIST);
  bool told = false;
  // A holder that removes the file on release sends its waiters round again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Read-only: a lock file another account made is locked all the same.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 static_cast<mode_t>(options.mode)));
    struct stat held {};
    if (fd && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode)) {
      int e = lock_fd(fd.get(), LOCK_EX | LOCK_NB);
      if (e == EWOULDBLOCK) {
        if (!wait) return std::optional<FileLock>();
        if (!told && options.waiting) options.waiting();
        told = true;
        e = lock_fd(fd.get(), LOCK_EX);
      }
      if (e != 0) return std::unexpected(os_error(e));
      struct stat named {};
      if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return std::optional<FileLock>(FileLock(path, fd.release()));
      continue;
    }
    failure = fd ? std::string("not a regular file") : os_error(errno);
    if (!clear_non_lock(path, options.clear_folders)) return std::unexpected(failure);
  }
  return std::unexpected(failure);
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  return acquire(path, Options{});
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path, const Options& options) {
  auto taken = take(path, options, true);
  if (!taken) return std::unexpected(taken.error());
  return std::move(**taken);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& path,
                                                                          const Options& options) {
  return take(path, options, false);
}

void FileLock::remove() {
  if (fd_ < 0) return;
  struct stat held {}, named {};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OwnedRecord, std::string> OwnedRecord::create(const std::filesystem::path& path,
                                                            std::string_view content) {
  auto d = draft(path, content, mode_t{0600});
  if (!d) return std::unexpected(d.error());
  // A link never replaces a file that is there; until it is made, the record has no name.
  const int e = link_draft(*d, path);
  if (!d->named.empty()) ::unlink(d->named.c_str());
  if (e != 0) {
    ::close(d->fd);
    return std::unexpected(os_error(e));
  }
  return OwnedRecord(path, d->fd);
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
