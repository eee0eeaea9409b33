// HEAD request: the raw Content-Length of a download, as the server states it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace platform::http {

// One HEAD request (no proxy, http/https only also on redirects, TLS verification on).
// Gives the "Content-Length" header's value as sent (absent when there is none), or the
// client's error text; an HTTP error status is an error.
std::expected<std::optional<std::string>, std::string> head_content_length(
    const std::string& url, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds total_timeout);

}  // namespace platform::http
