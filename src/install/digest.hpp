// File digest, checksum comparison and byte-count text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace install {

// SHA-256 of the file's bytes as 64 lowercase hex digits, or the operating system's error text.
// The file is one of the launcher's own (platform::fs::open_own: a regular file, no link at its
// name). With `size`, a file of another size is refused unread.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path,
                                                    std::optional<std::uint64_t> size = std::nullopt);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// Both trimmed of Unicode white space; an empty expected value never matches; otherwise equal
// length and equal bytes, ASCII letters compared without regard to case.
bool hashes_match(std::string_view expected, std::string_view actual);

// A byte count as text: "1023 B", "1.5 KB", "1.0 MB" (powers of 1,024, up to TB).
std::string human(std::uint64_t bytes);

}  // namespace install
