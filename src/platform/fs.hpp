// Replacing a file: write a temporary file beside it, then rename it into place. Swapping a
// folder into place in one step where the file system allows it.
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

// Writes `content` to `tmp` (replacing it) and renames it onto `target`; with `mode` the new
// file has exactly those permission bits. The error is the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view content, std::optional<unsigned> mode = std::nullopt);

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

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

// Where a swap failed, and where the copy that was in place is now.
struct SwapFailure {
  enum Step { aside, into_place } step;  // moving the old copy aside, or the new one onto its name
  std::error_code error;
  bool restored = true;                   // after a failed `into_place`: the old copy is back
};

// Puts `fresh` under the name `target`, keeping a complete copy under `target` throughout
// where the exchange works: afterwards `fresh` names the old copy. Where the exchange is
// refused, `target` is renamed to `aside` and `fresh` onto `target`, and a failure of the
// second rename moves `aside` back. Gives the path that now holds the old copy.
std::expected<std::filesystem::path, SwapFailure> swap_into_place(const std::filesystem::path& target,
                                                                 const std::filesystem::path& fresh,
                                                                 const std::filesystem::path& aside,
                                                                 const Moves& moves);
// The bytes of a regular file (links followed) of at most `max_bytes` bytes, or an error text:
// the operating system's, "not a regular file" for a device, FIFO or socket (opened without
// waiting for a writer), or "larger than N bytes". Never reads more than max_bytes + 1 bytes.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

// An exclusive advisory lock on a file (flock), shared with every process that locks the same
// path; also exclusive between two holders in one process. Released on destruction.
class FileLock {
 public:
  // Blocks until the lock is held; the file (mode 0600) and its folder are created when missing.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::fs
