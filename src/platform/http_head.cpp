/*
 * Sends one HEAD request through libcurl's easy interface and reports the Content-Length of the
 * final response. head_content_length sets up the handle and runs it. on_header is called by
 * libcurl once per header line, with a pointer to a HeaderState on the caller's stack, and records
 * the value as the lines arrive. A status line clears whatever an earlier response left, so after
 * redirects only the last response counts.
 */
#include "platform/http_head.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "zarn_config.hpp"

namespace platform::http {
namespace {

struct HeaderState {
  std::optional<std::string> content_length;
};

// Keeps the last response's Content-Length: a redirect starts a new header block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  // Each response, every followed redirect included, begins with its status line; resetting here
  // keeps a redirect's Content-Length from being reported for the final reply.
  if (line.starts_with("HTTP/")) st->content_length.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      // The value is the text after the colon with only the line ending removed: "Content-Length:
      // 42\r\n" gives " 42".
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      st->content_length = std::string(value);
    }
  }
  // Returning the full length tells libcurl the line was taken; any other count would abort the
  // transfer.
  return len;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> head_content_length(
    const std::string& url, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds total_timeout) {
  static const bool inited = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)inited;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("could not start the HTTP client"));
  HeaderState st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // An empty proxy string turns proxies off, those named in the environment included.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::strlen(zarn_config::kTestCaFile) > 0) curl_easy_setopt(c, CURLOPT_CAINFO, zarn_config::kTestCaFile);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  if (connect_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connect_timeout.count()));
  if (total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(total_timeout.count()));
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::unexpected(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return st.content_length;
}

}  // namespace platform::http
