// Streaming download into the download folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace install {

inline constexpr std::size_t kTransferBuffer = 524'288;
inline constexpr std::chrono::seconds kDownloadTimeout{1800};

// (bytes written so far, Content-Length or 0)
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// GETs url into `part` (created or truncated once the response starts), reporting after every
// block written, then renames it onto `dest`. A transport failure, an HTTP error status or a
// body shorter than its Content-Length gives "download failed: " + the client's text; file
// errors give the operating system's error text. After a failed transfer `part` stays.
std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& part,
                                          const std::filesystem::path& dest,
                                          const DownloadProgress& progress);

}  // namespace install
