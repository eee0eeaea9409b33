#include "install/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <unistd.h>

#include "base/text.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/volume.hpp"
#include "zarn_config.hpp"

namespace install {
namespace {

std::string os_error() { return std::string(std::strerror(errno)); }

// A limit in seconds, or in a test build the variable's whole number of seconds (1 to 600).
std::chrono::seconds limit(std::chrono::seconds fallback, const char* test_variable) {
  if (zarn_config::kTestCaFile[0] == '\0') return fallback;
  const char* v = std::getenv(test_variable);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  const long s = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || s < 1 || s > 600) return fallback;
  return std::chrono::seconds(s);
}

std::chrono::seconds stall_window() { return limit(kStallWindow, "ZARN_TEST_DOWNLOAD_STALL_S"); }

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string oversize_error(std::uint64_t max_bytes) {
  return "download failed: the server sent more than the " + std::to_string(max_bytes) +
         " bytes stated for this download — it was discarded";
}

std::string stall_error() {
  static_assert(kStallRate == 1024, "the sentence names the rate");
  return "the server stopped sending — less than 1 KiB/s arrived for " + std::to_string(stall_window().count()) +
         " s";
}

std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& part,
                                          const std::filesystem::path& dest, std::uint64_t max_bytes,
                                          const DownloadProgress& progress) {
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t sum = 0;
  std::optional<std::string> file_error;
  bool oversize = false;
  bool no_room = false;
  // The download folder's volume keeps the unpack's reserve free while the download is
  // written: room for the announced length (else the stated one) first, then every few MiB.
  platform::volume::WriteRoom room(platform::archive::Bounds{}.reserve);

  platform::http::Options opts;
  opts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  opts.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit(kDownloadConnectTimeout, "ZARN_TEST_DOWNLOAD_CONNECT_S"));
  opts.stall_timeout = stall_window();
  opts.stall_rate = kStallRate;
  platform::http::StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> content_length) {
    total = content_length.value_or(0);
    // An announced length past the stated size ends the transfer before its body.
    if (total > max_bytes) {
      oversize = true;
      return false;
    }
    if (fd >= 0) return true;
    // A file of its own: whatever stood at the name goes, and no link there is written through.
    if (auto made = platform::fs::create_own(part, 0644)) fd = made->release();
    else file_error = made.error();
    return true;
  };
  // Every piece is written and reported as it arrives.
  handlers.on_data = [&](const char* data, std::size_t len) -> bool {
    if (oversize || len > max_bytes - sum) {
      oversize = true;
      return false;
    }
    if (fd < 0) {
      if (!file_error) file_error = std::string("the download file was not opened");
      return false;
    }
    if (!room.allows(fd, sum, len, total != 0 ? total : max_bytes)) {
      no_room = true;
      return false;
    }
    while (len > 0) {
      const std::size_t take = std::min(len, kTransferBuffer);
      if (!write_all(fd, data, take)) {
        file_error = os_error();
        return false;
      }
      data += take;
      len -= take;
      sum += take;
      progress(sum, total);
    }
    return true;
  };

  auto res = platform::http::get_stream(url, opts, handlers);
  const bool started = fd >= 0;
  if (started && ::close(fd) != 0 && !file_error && res) file_error = os_error();
  if (oversize || no_room) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    if (no_room) return std::unexpected(std::string(kNoRoomForDownload));
    return std::unexpected(oversize_error(max_bytes));
  }
  if (file_error) return std::unexpected(*file_error);
  if (!res) {
    if (res.error().starts_with(platform::http::kTooSlow)) return std::unexpected("download failed: " + stall_error());
    // Once the response has begun, a failure is one of reading the body; what arrived stays in
    // the temporary file, which the next download truncates.
    if (started) return std::unexpected(base::text::visible(res.error()));
    return std::unexpected("download failed: " + base::text::visible(res.error()));
  }
  if (!started) {
    // A response without a start report: an empty download.
    auto made = platform::fs::create_own(part, 0644);
    if (!made) return std::unexpected(made.error());
  }
  std::error_code ec;
  std::filesystem::rename(part, dest, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace install
