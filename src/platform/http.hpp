// Blocking HTTP(S) client of the launcher: no proxy, http and https only (redirects too),
// TLS verification always on. Error texts are the client's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace platform::http {

struct Options {
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  std::chrono::milliseconds total_timeout{0};    // whole request; 0: none
  std::optional<std::uint64_t> max_body;         // a longer body is an error
};

// GET; the body as UTF-8 text. An HTTP error status is an error.
std::expected<std::string, std::string> get_text(const std::string& url, const Options& options);

struct StreamHandlers {
  // Once, when a successful response starts: its Content-Length when announced.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // Per received piece; return false to abort the transfer.
  std::function<bool(const char* data, std::size_t len)> on_data;
};

// GET streamed to the handlers. A body shorter than its Content-Length is an error.
std::expected<void, std::string> get_stream(const std::string& url, const Options& options,
                                            const StreamHandlers& handlers);

}  // namespace platform::http
