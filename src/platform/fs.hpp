// Replacing a file: write a temporary file beside it, then rename it into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::fs {

// Writes `content` to `tmp` (replacing it) and renames it onto `target`.
// The error is the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view content);

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file (links followed) of at most `max_bytes` bytes, or an error text:
// the operating system's, "not a regular file" for a device, FIFO or socket (opened without
// waiting for a writer), or "larger than N bytes". Never reads more than max_bytes + 1 bytes.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

}  // namespace platform::fs
