// Streaming download into the download folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace install {

inline constexpr std::size_t kTransferBuffer = 524'288;
inline constexpr std::chrono::seconds kDownloadTimeout{1800};
// The connection (TLS included) within this time; under kStallRate bytes a second on average
// over any kStallWindow from the first request (redirects included) ends the transfer. A test build may shorten both (ZARN_TEST_DOWNLOAD_CONNECT_S,
// ZARN_TEST_DOWNLOAD_STALL_S).
inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr std::uint64_t kStallRate = 1024;
inline constexpr std::string_view kNoRoomForDownload = "not enough free space to download the build";

// (bytes written so far, Content-Length or 0)
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// GETs url into `part` (made afresh once the response starts, whatever stood at its name
// removed, never written through a link), writing and reporting
// every piece of the body as it arrives (at most kTransferBuffer bytes each), then renames it
// onto `dest`. A failure before the response starts (connection, TLS, time-out, an HTTP error
// status) gives "download failed: " + the client's text; a failure while the body is read (a
// body cut short, the time-out) gives the client's text alone and leaves `part` with what
// arrived; a server that stops sending, before or after the response starts, gives
// "download failed: " + stall_error(); file errors give the operating system's error text. A
// body that announces or grows past `max_bytes` (the size the free space was checked for) ends
// the transfer, an announced one at the headers, with oversize_error(max_bytes) and removes
// `part`; so does one that would leave the download folder's volume less than the unpack's
// reserve free, with kNoRoomForDownload.
std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& part,
                                          const std::filesystem::path& dest, std::uint64_t max_bytes,
                                          const DownloadProgress& progress);

std::string oversize_error(std::uint64_t max_bytes);
// "the server stopped sending — …" with the stall bounds in force.
std::string stall_error();

}  // namespace install
