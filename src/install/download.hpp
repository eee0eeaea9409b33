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

// GETs url into `part` (created or truncated once the response starts), writing and reporting
// every piece of the body as it arrives (at most kTransferBuffer bytes each), then renames it
// onto `dest`. A failure before the response starts (connection, TLS, time-out, an HTTP error
// status) gives "download failed: " + the client's text; a failure while the body is read (a
// body cut short, the time-out) gives the client's text alone and leaves `part` with what
// arrived; file errors give the operating system's error text.
std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& part,
                                          const std::filesystem::path& dest,
                                          const DownloadProgress& progress);

}  // namespace install
