#include "platform/http.hpp"

#include <algorithm>

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <deque>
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

struct TextTransfer {
  Easy easy;
  TextSink sink;
  std::size_t index = 0;
};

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

std::vector<std::expected<std::string, std::string>> get_texts(const std::vector<std::string>& urls,
                                                               const Options& options, std::size_t at_once) {
  using Clock = std::chrono::steady_clock;
  const std::string no_client = "failed to initialise the HTTP client";
  std::vector<std::expected<std::string, std::string>> out(urls.size(), std::unexpected(no_client));
  if (urls.empty()) return out;
  MultiHandle multi;
  if (!multi.m) return out;
  at_once = std::max<std::size_t>(at_once, 1);
  curl_multi_setopt(multi.m, CURLMOPT_MAXCONNECTS, static_cast<long>(at_once));

  const auto start = Clock::now();
  const bool bounded = options.total_timeout.count() > 0;
  const auto deadline = start + options.total_timeout;
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  std::vector<std::unique_ptr<TextTransfer>> running;
  std::size_t next = 0;

  // Starts transfers from the queue while there is room, each bounded by what is left of the
  // set's time; once none is left, the queue's rest fails as a transfer timed out at once would.
  const auto start_more = [&] {
    while (running.size() < at_once && next < urls.size()) {
      const std::size_t i = next++;
      Options o = options;
      if (bounded) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          out[i] = std::unexpected("Operation timed out after " + std::to_string(elapsed_ms()) +
                                   " milliseconds with 0 bytes received");
          continue;
        }
        o.total_timeout = left;
      }
      auto t = std::make_unique<TextTransfer>();
      t->index = i;
      if (!t->easy.h) continue;
      prepare_text(t->easy, t->sink, urls[i], o);
      curl_easy_setopt(t->easy.h, CURLOPT_PRIVATE, t.get());
      if (multi.share) curl_easy_setopt(t->easy.h, CURLOPT_SHARE, multi.share);
      if (curl_multi_add_handle(multi.m, t->easy.h) != CURLM_OK) continue;
      running.push_back(std::move(t));
    }
  };

  start_more();
  CURLMcode mc = CURLM_OK;
  while (!running.empty()) {
    int still = 0;
    if ((mc = curl_multi_perform(multi.m, &still)) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto* done = static_cast<TextTransfer*>(priv);
      const auto it = std::find_if(running.begin(), running.end(), [&](const auto& t) { return t.get() == done; });
      if (it == running.end()) continue;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi.m, (*it)->easy.h);
      out[(*it)->index] = text_result((*it)->easy, (*it)->sink, rc);
      running.erase(it);
    }
    start_more();
    if (running.empty()) break;
    // curl's own timers (each transfer's time limit among them) shorten the wait.
    if ((mc = curl_multi_poll(multi.m, nullptr, 0, 1000, nullptr)) != CURLM_OK) break;
  }
  // Only a failure of the pool itself leaves transfers behind.
  for (const auto& t : running) {
    curl_multi_remove_handle(multi.m, t->easy.h);
    out[t->index] = std::unexpected(std::string(curl_multi_strerror(mc)));
  }
  for (; next < urls.size(); ++next) out[next] = std::unexpected(std::string(curl_multi_strerror(mc)));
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
