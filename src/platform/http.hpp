// Blocking HTTP(S) client of the launcher: no proxy (unless asked), http and https only
// (redirects too, and an https address only to https), TLS verification always on. Error
// texts are the client's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

struct Options {
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  std::chrono::milliseconds total_timeout{0};    // whole request; 0: none
  std::optional<std::uint64_t> max_body;         // a longer body is an error
  // get_stream only: less than stall_rate bytes a second of body on average over any
  // stall_timeout of the transfer (counted from its first request, across redirects) ends it;
  // 0: never.
  std::chrono::seconds stall_timeout{0};
  std::uint64_t stall_rate = 1;                  // bytes per second
  bool use_proxy_env = false;                    // honour http_proxy, https_proxy, no_proxy…
};

// GET; the body as UTF-8 text. An HTTP error status is an error.
std::expected<std::string, std::string> get_text(const std::string& url, const Options& options);

// How many transfers a pool (get_texts) has under way, per host.
struct PoolBounds {
  std::size_t http1_connections = 1;  // a host's connections over HTTP/1.1, one transfer each
  std::size_t http2_connections = 1;  // a host's connections over HTTP/2, each opened once the others are full
  std::size_t streams = 100;          // transfers at a time on one HTTP/2 connection, and those that wait
                                      // for an https host's first connection to show which it speaks
  // A transfer whose request could not go out this long after the call fails unsent (0: never).
  std::chrono::milliseconds give_up{0};
};

// The start of the error of a transfer that a pool gave up before its request could go out.
inline constexpr std::string_view kNotRequested = "not requested";

// get_text of every address, the results in the same order, over one pool of connections
// (and of TLS sessions and name look-ups) driven from the calling thread. Each transfer waits
// for a connection that can multiplex it; a host has as many under way as its connections
// carry, the rest wait their turn. `options`' connect limit counts for each connection made,
// its total limit for each transfer from the moment its request can go out (its own
// connection begun, or a connection ready for it), never while it waits its turn.
std::vector<std::expected<std::string, std::string>> get_texts(const std::vector<std::string>& urls,
                                                               const Options& options, const PoolBounds& bounds);

struct StreamHandlers {
  // Once, when the headers of a successful response have arrived (before its body): its
  // Content-Length when announced. Return false to abort the transfer there.
  std::function<bool(std::optional<std::uint64_t> content_length)> on_start;
  // Per piece as it is received (at most 512 KiB); return false to abort the transfer.
  std::function<bool(const char* data, std::size_t len)> on_data;
};

// The start of get_stream's error when the body arrived slower than the stall bounds allow.
inline constexpr std::string_view kTooSlow = "the transfer was too slow";

// GET streamed to the handlers. A body shorter than its Content-Length is an error.
std::expected<void, std::string> get_stream(const std::string& url, const Options& options,
                                            const StreamHandlers& handlers);

// One HEAD request: the final response's "Content-Length" value as sent (absent when there
// is none). An HTTP error status is an error.
std::expected<std::optional<std::string>, std::string> head_content_length(const std::string& url,
                                                                           const Options& options);


// The error of a request for an https address that was redirected to another scheme.
inline constexpr std::string_view kDowngradeRefused = "the server redirected from https to plain http — refused";

enum class Redirects {
  none,        // a redirect status is returned as the reply
  follow,      // followed to http or https addresses (from https only to https)
  same_origin,  // followed only within the request's scheme, host and port (a 307 or 308 keeps
                // the method and body, the others become a GET without body)
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
  Redirects redirects = Redirects::none;
};

struct Response {
  long status = 0;
  std::string url;         // the address that gave this reply, after the redirects followed
  std::string body;        // raw bytes, at most `Options::max_body`
  bool truncated = false;  // the body went on past `max_body` and was cut there
};

struct Failure {
  std::string message;           // the client's own error text
  bool after_status = false;     // the status line had arrived (a failure while reading the body)
};

// One request whose reply is returned whatever its status. The body is read through
// `options.max_body` while it arrives: the transfer stops at the cap and the reply is marked
// truncated. Transport failures (no connection, TLS, time-out, a refused redirect) are errors,
// and so is a header holding a line break or NUL (it could smuggle in another header).
std::expected<Response, Failure> request(const Request& req, const Options& options);

// scheme://host:port of an absolute address (host in lower case, the port made explicit);
// none when it has no host.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace platform::http
