// Replacing a file: write a temporary file beside it, then rename it into place.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fs {

// Writes `content` to `tmp` (replacing it) and renames it onto `target`; with `mode` the new
// file has exactly those permission bits. The error is the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view content, std::optional<unsigned> mode = std::nullopt);

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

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
