#include "install/download.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/http.hpp"

namespace install {
namespace {

std::string os_error() { return std::string(std::strerror(errno)); }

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

std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& part,
                                          const std::filesystem::path& dest,
                                          const DownloadProgress& progress) {
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t sum = 0;
  std::optional<std::string> file_error;
  std::vector<char> block;
  block.reserve(kTransferBuffer);

  // Writes the gathered block and reports it.
  auto flush = [&]() -> bool {
    if (block.empty()) return true;
    if (!write_all(fd, block.data(), block.size())) {
      file_error = os_error();
      return false;
    }
    sum += block.size();
    block.clear();
    progress(sum, total);
    return true;
  };

  platform::http::Options opts;
  opts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  platform::http::StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> content_length) {
    total = content_length.value_or(0);
    if (fd >= 0) return;
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) file_error = os_error();
  };
  handlers.on_data = [&](const char* data, std::size_t len) -> bool {
    if (fd < 0) {
      if (!file_error) file_error = std::string("the download file was not opened");
      return false;
    }
    while (len > 0) {
      const std::size_t take = std::min(len, kTransferBuffer - block.size());
      block.insert(block.end(), data, data + take);
      data += take;
      len -= take;
      if (block.size() == kTransferBuffer && !flush()) return false;
    }
    return true;
  };

  auto res = platform::http::get_stream(url, opts, handlers);
  if (file_error) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(*file_error);
  }
  if (!res) {
    if (fd >= 0) {
      // Keep what arrived; the next download truncates it.
      flush();
      ::close(fd);
    }
    return std::unexpected("download failed: " + res.error());
  }
  if (fd < 0) {
    // A response without a body and without a start report: an empty download.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error());
  }
  if (!flush()) {
    ::close(fd);
    return std::unexpected(*file_error);
  }
  if (::close(fd) != 0) return std::unexpected(os_error());
  std::error_code ec;
  std::filesystem::rename(part, dest, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace install
