// Replacing a file: write a temporary file beside it, then rename it into place. The moves of
// a folder swap (fs_tree.hpp swaps them in).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::fs {

// Replaces `target` with a file holding `content`: written unnamed beside it (O_TMPFILE; where
// the file system has none, under a temporary name), named ".NAME.<pid>.<n>.tmp" only for the
// rename onto `target`. With `mode` the new file has exactly those permission bits (else 0644
// less the umask).
// Temporaries of `target` whose writer is gone (killed between those two steps) are removed
// first. The error is the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content,
                                              std::optional<unsigned> mode = std::nullopt);

// Removes the temporaries ".PREFIX….<pid>.<n>.tmp" of this user in the folder whose writer is
// gone (their lock free); a file of another shape or owner stays.
void sweep_abandoned(const std::filesystem::path& folder, std::string_view prefix);

// A descriptor of its own, closed with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release();  // the descriptor, no longer closed by this
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The launcher's own files (in its data, download and staging folders) are opened only through
// the helpers below: the last name of a path is never followed, nothing that stands there is
// waited for, and only a regular file is read. Errors are the operating system's text ("Too
// many levels of symbolic links" for a link at the name, "Is a directory" for a folder), or
// "not a regular file" for a FIFO, device or socket.

// One of the launcher's own files, open for reading, with its size when it was opened.
struct OwnFile {
  Fd fd;
  std::uint64_t size = 0;
};
std::expected<OwnFile, std::string> open_own(const std::filesystem::path& path);

// The bytes of one of the launcher's own files of at most `max_bytes` bytes, else "larger than
// N bytes": a larger file is refused before it is read, and never more than max_bytes + 1 bytes
// are read of one that grows.
std::expected<std::string, std::string> read_own(const std::filesystem::path& path, std::uint64_t max_bytes);

// Removes whatever stands at `path`: a file, a link (never what it names), a FIFO, a folder with
// its content. Fails only when something is left there.
std::expected<void, std::string> remove_own(const std::filesystem::path& path);

// A new, empty file of the launcher's own at `path`, open for writing with the permission bits
// `mode` less the umask: what stood at the name is removed first (as by remove_own), and the
// file is made exclusively, so no write ever reaches another file through that name.
std::expected<Fd, std::string> create_own(const std::filesystem::path& path, unsigned mode);

// Makes `dir` and the folders that lead to it, each new one with mode 0700 whatever the umask;
// the error is the operating system's text.
std::expected<void, std::string> make_folders(const std::filesystem::path& dir);

// A move between two names; sets ec when it fails.
using Renamer = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::error_code& ec)>;

// The moves of a swap, a parameter so that failing ones can be shown.
struct Moves {
  Renamer exchange;  // swaps the two names in one step; fails where the file system refuses
  Renamer rename;
};

// renameat2 with RENAME_EXCHANGE, and rename.
Moves system_moves();

// Where a swap (fs_tree's swap_held) failed, and where the copy that was in place is now.
struct SwapFailure {
  // Moving the old copy aside, the new one onto its name, or the new one found replaced.
  enum Step { aside, into_place, replaced } step;
  std::error_code error;
  bool restored = true;                   // after a failed `into_place`: the old copy is back
};

// For a file named from outside (links followed): the bytes of a regular file of at most
// `max_bytes` bytes, or an error text:
// the operating system's, "not a regular file" for a device, FIFO or socket (opened without
// waiting for a writer), or "larger than N bytes". Never reads more than max_bytes + 1 bytes.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

// How a FileLock is taken.
struct LockOptions {
  // Called once, before the wait, when another holder has the lock.
  std::function<void()> waiting;
  // The permission bits of a lock file made here (less the umask): 0644 for a lock that other
  // accounts must be able to open.
  unsigned mode = 0600;
  // Anything but a regular file at the name (a link, never followed; a FIFO) is removed and the
  // lock file made afresh in its place; a folder there too, unless this is false (the lock
  // then fails).
  bool clear_folders = true;
};

// An exclusive advisory lock on a file (flock), shared with every process that locks the same
// path; also exclusive between two holders in one process. Held only while the name still holds
// the locked file. Released on destruction.
class FileLock {
 public:
  using Options = LockOptions;
  // Blocks until the lock is held; the file and its folder are created when missing.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path, const Options& options);
  // Without waiting: nothing when another holder has it.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& path,
                                                                         const Options& options = {});
  // Removes the lock file while still holding it (when its name still holds it), then releases
  // it: a waiter on the removed file takes a fresh one.
  void remove();
  ~FileLock();
  FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  static std::expected<std::optional<FileLock>, std::string> take(const std::filesystem::path& path,
                                                                  const Options& options, bool wait);
  std::filesystem::path path_;
  int fd_;
};

// A small file recording something in progress, locked (flock) by the process that made it for
// as long as that lasts: whoever can take the lock knows the owner is gone. The content is
// written into an unnamed file, locked from the start, that is then linked under its name, so a
// record never shows unlocked or half written and a writer that dies leaves no temporary.
class OwnedRecord {
 public:
  // Fails with "File exists" when `path` is taken; the error is the operating system's text.
  static std::expected<OwnedRecord, std::string> create(const std::filesystem::path& path,
                                                        std::string_view content);
  // The record at `path` when its owner is gone: its lock taken without waiting, and only while
  // `path` still names the locked file. Nothing when it is live, gone or no regular file.
  static std::optional<OwnedRecord> take_abandoned(const std::filesystem::path& path);

  // The content, at most `max_bytes` bytes.
  std::expected<std::string, std::string> read(std::uint64_t max_bytes) const;
  // Deletes the record while still holding its lock, then releases it.
  void remove();
  const std::filesystem::path& path() const { return path_; }

  ~OwnedRecord();  // releases the lock; the file stays
  OwnedRecord(OwnedRecord&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  OwnedRecord& operator=(OwnedRecord&&) = delete;
  OwnedRecord(const OwnedRecord&) = delete;

 private:
  OwnedRecord(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

}  // namespace platform::fs
