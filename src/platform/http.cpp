#include "platform/http.hpp"

#include <algorithm>

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "zarn_config.hpp"

namespace platform::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  char error[CURL_ERROR_SIZE] = {0};
  bool https_only = false;  // redirects are followed to https addresses only
  Easy() {
    global_init();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  std::string message(CURLcode code) const;
};

// Whether the address begins with the scheme and "://" (letters in any case).
bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3 || url.substr(scheme.size(), 3) != "://") return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

std::string Easy::message(CURLcode code) const {
  // A refused redirect leaves its target as the effective address.
  char* target = nullptr;
  if (https_only && code == CURLE_UNSUPPORTED_PROTOCOL &&
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target && has_scheme(target, "http"))
    return std::string(kDowngradeRefused);
  if (error[0] != '\0') return error;
  return curl_easy_strerror(code);
}

void apply_common(Easy& e, const std::string& url, const Options& options) {
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What was asked for over https never continues over plain http.
  e.https_only = has_scheme(url, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, e.https_only ? "https" : "http,https");
  if (!options.use_proxy_env) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  if (zarn_config::kTestCaFile[0] != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, zarn_config::kTestCaFile);
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
}

// The body in memory up to `max`: a longer one keeps its first `max` bytes, sets `too_large`
// and stops the transfer.
struct TextSink {
  std::string body;
  std::optional<std::uint64_t> max;
  bool too_large = false;
};

size_t text_write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const size_t len = size * n;
  if (sink->max && sink->body.size() + len > *sink->max) {
    sink->body.append(data, static_cast<size_t>(*sink->max - sink->body.size()));
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, len);
  return len;
}

// The stall floor of one transfer: the body bytes that arrived, counted in 64 steps of the
// window from the first request on, whatever the redirects. A step counts whole, so the
// window looked at is at most one step longer than asked.
class StallFloor {
 public:
  using Clock = std::chrono::steady_clock;
  StallFloor(std::chrono::seconds window, std::uint64_t rate, Clock::time_point start)
      : window_(window), step_(std::max<Clock::duration>(window / kSteps, std::chrono::milliseconds(1))), start_(start),
        needed_(base::saturating_times(static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 0)),
                                       std::max<std::uint64_t>(rate, 1))) {}
  bool enabled() const { return window_.count() > 0; }
  void add(std::uint64_t n, Clock::time_point now) {
    const std::int64_t step = step_of(now);
    if (steps_.empty() || steps_.back().step != step) steps_.push_back({step, 0});
    steps_.back().bytes += n;
    in_window_ += n;
  }
  // Whether less than the floor arrived over the last window, the transfer being that old.
  bool stalled(Clock::time_point now) {
    if (!enabled() || now - start_ < window_) return false;
    const std::int64_t first = step_of(now) - kSteps;
    while (!steps_.empty() && steps_.front().step < first) {
      in_window_ -= steps_.front().bytes;
      steps_.pop_front();
    }
    return in_window_ < needed_;
  }

 private:
  static constexpr std::int64_t kSteps = 64;
  struct Step {
    std::int64_t step;
    std::uint64_t bytes;
  };
  std::int64_t step_of(Clock::time_point t) const { return static_cast<std::int64_t>((t - start_) / step_); }
  std::chrono::seconds window_;
  Clock::duration step_;
  Clock::time_point start_;
  std::uint64_t needed_;
  std::uint64_t in_window_ = 0;
  std::deque<Step> steps_;  // the steps that saw bytes, oldest first
};

struct StreamSink {
  Easy* easy;
  const StreamHandlers* handlers;
  StallFloor floor;
  bool started = false;
  bool aborted = false;
  bool too_slow = false;
  std::optional<std::uint64_t> max;
  std::uint64_t received = 0;
  bool too_large = false;
};

// Whether the handler lets the transfer go on.
bool stream_start(StreamSink* sink) {
  sink->started = true;
  curl_off_t cl = -1;
  std::optional<std::uint64_t> length;
  if (curl_easy_getinfo(sink->easy->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
    length = static_cast<std::uint64_t>(cl);
  }
  if (sink->handlers->on_start && !sink->handlers->on_start(length)) {
    sink->aborted = true;
    return false;
  }
  return true;
}

// The response starts when the header block of a final successful response ends, before any
// of its body has arrived.
size_t stream_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (!sink->started && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(sink->easy->h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && !stream_start(sink)) return 0;
  }
  return len;
}

// Called by the client every second at least, waiting or not.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<StreamSink*>(user);
  if (!sink->floor.stalled(StallFloor::Clock::now())) return 0;
  sink->too_slow = true;
  return 1;
}

size_t stream_write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  const size_t len = size * n;
  if (!sink->started && !stream_start(sink)) return CURL_WRITEFUNC_ERROR;
  sink->floor.add(len, StallFloor::Clock::now());
  sink->received += len;
  if (sink->max && sink->received > *sink->max) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (sink->handlers->on_data && !sink->handlers->on_data(data, len)) {
    sink->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

struct HeaderState {
  std::optional<std::string> content_length;
};

// Keeps the last response's Content-Length: a redirect starts a new header block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) st->content_length.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      st->content_length = std::string(value);
    }
  }
  return len;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> head_content_length(const std::string& url,
                                                                           const Options& options) {
  Easy e;
  if (!e.h) return std::unexpected(std::string("failed to initialise the HTTP client"));
  apply_common(e, url, options);
  HeaderState st;
  curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &st);
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return std::unexpected(e.message(rc));
  return st.content_length;
}

namespace {

// A text transfer set up with the common options, its body going to `sink`.
void prepare_text(Easy& e, TextSink& sink, const std::string& url, const Options& options) {
  apply_common(e, url, options);
  sink.max = options.max_body;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, text_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
}

// What an ended text transfer gives: its body as UTF-8 text, or why not.
std::expected<std::string, std::string> text_result(const Easy& e, TextSink& sink, CURLcode rc) {
  if (sink.too_large) {
    return std::unexpected("response body is larger than " + std::to_string(*sink.max) + " bytes");
  }
  if (rc != CURLE_OK) return std::unexpected(e.message(rc));
  if (!base::text::is_valid_utf8(sink.body)) return std::unexpected(std::string("response body is not valid UTF-8"));
  return std::move(sink.body);
}

struct MultiHandle {
  CURLM* m = nullptr;
  CURLSH* share = nullptr;
  MultiHandle() {
    global_init();
    m = curl_multi_init();
    share = curl_share_init();
    // One thread drives every transfer, so the share needs no locks.
    if (share) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~MultiHandle() {
    if (m) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;
};

}  // namespace

std::expected<std::string, std::string> get_text(const std::string& url, const Options& options) {
  Easy e;
  if (!e.h) return std::unexpected(std::string("failed to initialise the HTTP client"));
  TextSink sink;
  prepare_text(e, sink, url, options);
  const CURLcode rc = curl_easy_perform(e.h);
  return text_result(e, sink, rc);
}

namespace {

using Clock = std::chrono::steady_clock;

// A host of a pool: how it answers, its transfers under way (and on which of its connections
// they are) and those waiting their turn.
struct PoolHost {
  enum class Carries { unknown, one, many };  // transfers a connection carries at a time
  Carries carries = Carries::unknown;
  std::size_t under_way = 0;
  std::size_t on_a_connection = 0;            // of those under way, the ones whose request went out
  std::map<int, std::size_t> connections;     // local port -> its transfers under way
  std::deque<std::size_t> waiting;            // indices of the addresses
};

// One transfer of a pool. It starts when its request can go out: when it begins a connection
// of its own, or when a connection is ready to carry it, whichever comes first.
struct PoolTransfer {
  Easy easy;
  TextSink sink;
  std::size_t index = 0;
  PoolHost* host = nullptr;
  std::optional<int> port;  // the local port of its connection, once its request went out
  std::optional<Clock::time_point> started;
  std::deque<std::size_t>* started_order = nullptr;  // the pool's list of starts, oldest first
};

void mark_started(PoolTransfer* t) {
  if (t->started) return;
  t->started = Clock::now();
  t->started_order->push_back(t->index);
}

void leave_connection(PoolTransfer* t) {
  if (!t->port) return;
  const auto it = t->host->connections.find(*t->port);
  if (--it->second == 0) t->host->connections.erase(it);
  --t->host->on_a_connection;
  t->port.reset();
}

int on_pool_socket(void* user, curl_socket_t, curlsocktype) {
  mark_started(static_cast<PoolTransfer*>(user));
  return CURL_SOCKOPT_OK;
}

// Called as each request (a redirect's too) is about to go out on its connection.
int on_pool_request(void* user, char*, char*, int, int local_port) {
  auto* t = static_cast<PoolTransfer*>(user);
  mark_started(t);
  leave_connection(t);
  t->port = local_port;
  // Two transfers on one connection at once: it multiplexes.
  if (++t->host->connections[local_port] > 1) t->host->carries = PoolHost::Carries::many;
  ++t->host->on_a_connection;
  return CURL_PREREQFUNC_OK;
}

// "12 s", or "1500 ms" where whole seconds would not say it.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The time-out of a transfer that has run its whole limit, worded as the client words its own.
std::string timed_out_text(const PoolTransfer& t, Clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.started).count();
  curl_off_t received = 0, size = -1;
  curl_easy_getinfo(t.easy.h, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(t.easy.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  std::string text =
      "Operation timed out after " + std::to_string(ms) + " milliseconds with " + std::to_string(received);
  if (size >= 0) text += " out of " + std::to_string(size);
  return text + " bytes received";
}

}  // namespace

std::vector<std::expected<std::string, std::string>> get_texts(const std::vector<std::string>& urls,
                                                               const Options& options, const PoolBounds& bounds) {
  const std::string no_client = "failed to initialise the HTTP client";
  std::vector<std::expected<std::string, std::string>> out(urls.size(), std::unexpected(no_client));
  if (urls.empty()) return out;
  MultiHandle multi;
  if (!multi.m) return out;
  const std::size_t http1 = std::max<std::size_t>(bounds.http1_connections, 1);
  const std::size_t http2 = std::max<std::size_t>(bounds.http2_connections, 1);
  const std::size_t streams = std::max<std::size_t>(bounds.streams, 1);
  const std::size_t connections = std::max(http1, http2);
  curl_multi_setopt(multi.m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi.m, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi.m, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
  curl_multi_setopt(multi.m, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(streams));
  curl_multi_setopt(multi.m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  const std::size_t most_under_way = std::max(http1, http2 * streams);

  // The addresses by host (scheme, host and port), each host's in the order given.
  std::map<std::string, PoolHost> by_origin;
  std::vector<PoolHost*> hosts;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto [it, added] = by_origin.try_emplace(origin_of(urls[i]).value_or(std::string()));
    if (added) {
      hosts.push_back(&it->second);
      // Plain http is HTTP/1.1 here.
      if (!has_scheme(urls[i], "https")) it->second.carries = PoolHost::Carries::one;
    }
    it->second.waiting.push_back(i);
  }

  const auto start = Clock::now();
  const bool limited = options.total_timeout.count() > 0;
  const bool gives_up = bounds.give_up.count() > 0;
  const auto give_up_at = start + bounds.give_up;
  const std::string not_requested = std::string(kNotRequested) +
                                    " \u2014 no connection to its server came free for it within " +
                                    duration_text(bounds.give_up);
  // The pool keeps each transfer's total limit itself. The client's own is only a backstop,
  // past the latest end a transfer can have: its start as late as the pool waits, plus its limit.
  Options per_transfer = options;
  per_transfer.total_timeout = limited && gives_up ? bounds.give_up + options.total_timeout + std::chrono::seconds(1)
                                                   : std::chrono::milliseconds(0);

  std::vector<std::unique_ptr<PoolTransfer>> slots(urls.size());
  std::deque<std::size_t> started_order;
  std::size_t under_way = 0;
  bool gave_up = false;

  const auto finish = [&](std::size_t i, std::expected<std::string, std::string> result) {
    PoolTransfer& t = *slots[i];
    curl_multi_remove_handle(multi.m, t.easy.h);
    leave_connection(&t);
    --t.host->under_way;
    --under_way;
    out[i] = std::move(result);
    slots[i].reset();
  };

  // Whether a host takes one more transfer. Over HTTP/1.1 each has a connection of its own.
  // Otherwise the transfers not yet on a connection are those its connections in use have
  // streams free for, and one more to open the next connection while the bound allows: a
  // transfer that finds every connection full opens one of its own, never waits for one
  // being opened. Until the host has answered, one connection's worth.
  const auto has_room = [&](const PoolHost& host) {
    if (host.carries == PoolHost::Carries::one) return host.under_way < http1;
    std::size_t free = 0;
    for (const auto& [port, count] : host.connections) free += count < streams ? streams - count : 0;
    const std::size_t opening = host.connections.size() < http2 ? 1 : 0;
    if (host.under_way - host.on_a_connection >= free + opening) return false;
    return host.carries == PoolHost::Carries::many || host.under_way < streams;
  };

  // Gives each host as many transfers as its connections carry, while the pool has room.
  const auto start_more = [&] {
    for (PoolHost* host : hosts) {
      while (!host->waiting.empty() && under_way < most_under_way && has_room(*host)) {
        const std::size_t i = host->waiting.front();
        host->waiting.pop_front();
        auto t = std::make_unique<PoolTransfer>();
        if (!t->easy.h) continue;
        t->index = i;
        t->host = host;
        t->started_order = &started_order;
        prepare_text(t->easy, t->sink, urls[i], per_transfer);
        CURL* h = t->easy.h;
        curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
        if (multi.share) curl_easy_setopt(h, CURLOPT_SHARE, multi.share);
        // Over TLS the handshake tells whether a connection multiplexes; a transfer waits for
        // that rather than open a connection of its own. Plain http is HTTP/1.1 here.
        if (t->easy.https_only) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_pool_socket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, t.get());
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_pool_request);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
        if (curl_multi_add_handle(multi.m, h) != CURLM_OK) continue;
        ++host->under_way;
        ++under_way;
        slots[i] = std::move(t);
      }
    }
  };

  // Ends what has run its own limit; once the pool's wait is over, also what never started.
  const auto enforce_limits = [&](Clock::time_point now) {
    while (limited && !started_order.empty()) {
      const std::size_t i = started_order.front();
      if (slots[i] && now < *slots[i]->started + options.total_timeout) break;
      if (slots[i]) finish(i, std::unexpected(timed_out_text(*slots[i], now)));
      started_order.pop_front();
    }
    if (!gives_up || gave_up || now < give_up_at) return;
    gave_up = true;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] && !slots[i]->started) finish(i, std::unexpected(not_requested));
    }
    for (PoolHost* host : hosts) {
      for (const std::size_t i : host->waiting) out[i] = std::unexpected(not_requested);
      host->waiting.clear();
    }
  };

  start_more();
  CURLMcode mc = CURLM_OK;
  while (under_way > 0) {
    int still = 0;
    if ((mc = curl_multi_perform(multi.m, &still)) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* done = static_cast<PoolTransfer*>(priv);
      if (done == nullptr || slots[done->index].get() != done) continue;
      long version = 0;
      if (curl_easy_getinfo(done->easy.h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
        done->host->carries = version >= CURL_HTTP_VERSION_2_0 ? PoolHost::Carries::many : PoolHost::Carries::one;
      finish(done->index, text_result(done->easy, done->sink, msg->data.result));
    }
    const auto now = Clock::now();
    enforce_limits(now);
    start_more();
    if (under_way == 0) break;
    // curl's own timers (each connection's limit among them) shorten the wait further.
    auto wake = now + std::chrono::seconds(1);
    if (limited && !started_order.empty() && slots[started_order.front()])
      wake = std::min(wake, *slots[started_order.front()]->started + options.total_timeout);
    if (gives_up && !gave_up) wake = std::min(wake, give_up_at);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    if ((mc = curl_multi_poll(multi.m, nullptr, 0, static_cast<int>(wait.count()), nullptr)) != CURLM_OK) break;
  }
  // Only a failure of the pool itself leaves transfers behind.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) finish(i, std::unexpected(std::string(curl_multi_strerror(mc))));
  }
  for (PoolHost* host : hosts) {
    for (const std::size_t i : host->waiting) out[i] = std::unexpected(std::string(curl_multi_strerror(mc)));
  }
  return out;
}

std::expected<void, std::string> get_stream(const std::string& url, const Options& options,
                                            const StreamHandlers& handlers) {
  Easy e;
  if (!e.h) return std::unexpected(std::string("failed to initialise the HTTP client"));
  apply_common(e, url, options);
  StreamSink sink{&e, &handlers, StallFloor(options.stall_timeout, options.stall_rate, StallFloor::Clock::now()),
                  false, false, false, options.max_body, 0, false};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);
  if (sink.floor.enabled()) {
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  }
  // A proxy tunnel's own reply is no response start.
  curl_easy_setopt(e.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Each piece is handed on as it is received, never more than 512 KiB at a time.
  curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  CURLcode rc = curl_easy_perform(e.h);
  if (sink.too_large) {
    return std::unexpected("response body is larger than " + std::to_string(*sink.max) + " bytes");
  }
  if (sink.aborted) return std::unexpected(std::string("transfer aborted"));
  if (sink.too_slow)
    return std::unexpected(std::string(kTooSlow) + ": less than " + std::to_string(options.stall_rate) +
                           " bytes a second arrived over " + std::to_string(options.stall_timeout.count()) + " s");
  if (rc != CURLE_OK) return std::unexpected(e.message(rc));
  if (!sink.started && handlers.on_start) handlers.on_start(std::optional<std::uint64_t>(0));
  return {};
}


std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h(host);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out = std::string(scheme) + "://" + h + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

namespace {

bool safe_header(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

struct Hop {
  Response response;
  std::string location;  // the redirect target (same_origin only)
};

std::expected<Hop, Failure> perform(const Request& req, const std::string& url, const std::string& method,
                                    const std::optional<std::string>& body, const Options& options) {
  Easy e;
  if (!e.h) return std::unexpected(Failure{"failed to initialise the HTTP client", false});
  apply_common(e, url, options);
  curl_easy_setopt(e.h, CURLOPT_FAILONERROR, 0L);
  if (req.redirects == Redirects::none || req.redirects == Redirects::same_origin) {
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (body) {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (method != (body ? "POST" : "GET")) {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // curl adds "Expect: 100-continue" to larger bodies; the services answer at once.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, headers);
  TextSink sink;
  sink.max = options.max_body;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, text_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(e.h);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !sink.too_large) return std::unexpected(Failure{e.message(rc), status != 0});
  Hop hop{Response{status, url, std::move(sink.body), sink.too_large}, {}};
  char* answered = nullptr;
  if (curl_easy_getinfo(e.h, CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK && answered) hop.response.url = answered;
  if (req.redirects == Redirects::same_origin) {
    char* location = nullptr;
    if (curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  }
  return hop;
}

}  // namespace

std::expected<Response, Failure> request(const Request& req, const Options& options) {
  for (const auto& [name, value] : req.headers) {
    if (!safe_header(name) || !safe_header(value))
      return std::unexpected(Failure{"refusing a request header that holds a line break", false});
  }
  std::string url = req.url;
  std::string method = req.method;
  std::optional<std::string> body = req.body;
  const auto origin = origin_of(req.url);
  const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
  for (int hops = 0;; ++hops) {
    Options hop_options = options;
    if (options.total_timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(Failure{"the request timed out", false});
      hop_options.total_timeout = left;
    }
    auto hop = perform(req, url, method, body, hop_options);
    if (!hop) return std::unexpected(std::move(hop.error()));
    const long status = hop->response.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (req.redirects != Redirects::same_origin || !redirect || hop->location.empty())
      return std::move(hop->response);
    if (hops == 10) return std::unexpected(Failure{"too many redirects", true});
    if (!origin || origin_of(hop->location) != origin)
      return std::unexpected(Failure{"refusing a redirect to another address", true});
    url = hop->location;
    if (status != 307 && status != 308 && method != "HEAD") {
      method = "GET";
      body.reset();
    }
  }
}

}  // namespace platform::http
