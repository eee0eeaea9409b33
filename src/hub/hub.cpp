/*
 * Shared request, view and cache code for the account-bound views. call() sends an authenticated
 * GET with the ID token, parses the body and hands status and value to classify(), which turns
 * them into a Reply kind. view() wraps any result in the five-key envelope. cache_read() and
 * cache_write() keep a single JSON document per account, keyed by view name; unavailable_view()
 * falls back to it when a request fails. A sign-out hook registered during static initialisation
 * deletes the cache file.
 */
#include "hub/hub.hpp"

#include <system_error>

#include "auth/session.hpp"
#include "base/unicode.hpp"
#include "platform/paths.hpp"
#include "strict_json/strict.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "zarn_config.hpp"

namespace hub {

// Aggregate initialisation follows the field order of Services: learning, goals, meeting, then
// timeout.
Services Services::built_in() {
  return {zarn_config::kLearningOrigin, zarn_config::kGoalsOrigin, zarn_config::kMeetingOrigin, kRequestTimeout};
}

// All five keys are always present; an absent message or as_of becomes JSON null through or_null.
Json view(std::string_view state, std::optional<std::string> message, Json data, std::optional<std::int64_t> as_of,
          bool cached) {
  Json v = Json::object();
  v["as_of"] = strict_json::or_null<Json>(as_of);
  v["cached"] = cached;
  v["data"] = std::move(data);
  v["message"] = strict_json::or_null<Json>(message);
  v["state"] = std::string(state);
  return v;
}

// Any 2xx is "json" whatever the body holds. A 403 is read further: {"error":"link_required"}
// gives link_required, and any other 403 body, including null or a non-object, gives unauthorized.
// Every other status fails, e.g. 500 gives reason "HTTP 500". Because redirects are not followed,
// a 302 also ends up as "HTTP 302".
Reply classify(long status, const Json& value) {
  if (status >= 200 && status <= 299) return {Reply::Kind::json, value, {}};
  if (status == 401) return {Reply::Kind::unauthorized, nullptr, {}};
  if (status == 403) {
    const auto it = value.is_object() ? value.find("error") : value.end();
    if (value.is_object() && it != value.end() && it->is_string()) {
      if (*it == "ambiguous_account") return {Reply::Kind::ambiguous_account, nullptr, {}};
      if (*it == "link_required") return {Reply::Kind::link_required, nullptr, {}};
    }
    return {Reply::Kind::unauthorized, nullptr, {}};
  }
  return Reply::failed("HTTP " + std::to_string(status));
}

Reply call(const std::string& url, const std::string& id_token, std::chrono::milliseconds timeout) {
  platform::http::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + id_token}, {"Accept", "application/json"}};
  req.redirects = platform::http::Redirects::none;  // the bearer never travels to another address
  platform::http::Options options;
  options.total_timeout = timeout;
  options.max_body = kMaxBody;
  auto r = platform::http::request(req, options);
  // after_status means the status line arrived but the body did not; that case gets fixed text.
  // Otherwise the transport message has the ID token masked out and is cleaned to kMaxReason (120)
  // before it can reach the user.
  if (!r) {
    if (r.error().after_status) return Reply::failed("could not read the reply");
    return Reply::failed(base::remote_text::clean(base::remote_text::masked(r.error().message, {id_token}), kMaxReason));
  }
  // A cut body is no answer: its prefix may still parse as some other JSON value.
  Json value = r->truncated ? Json(Json::value_t::discarded) : strict_json::parse_bounded(r->body);
  // A body that parses is classified at any status, so a 403 with a JSON error object keeps its
  // detail.
  if (!value.is_discarded()) return classify(r->status, value);
  // An unreadable 2xx body is a failure, not data. A non-2xx status with an unparseable body, such
  // as an HTML error page, is classified as if the body were null: 403 gives unauthorized and 502
  // gives "HTTP 502".
  if (r->status >= 200 && r->status <= 299)
    return Reply::failed(r->truncated ? "could not read the reply" : "the reply was not JSON");
  return classify(r->status, nullptr);
}

std::filesystem::path cache_file() { return platform::cache_dir() / "hub-cache.json"; }

namespace {

// The error_code overload keeps a missing file or a failed removal from throwing inside the
// sign-out hook.
void drop_cache() {
  std::error_code ignored;
  std::filesystem::remove(cache_file(), ignored);
}

// Registered with this file's code, so any process that can write the cache also drops it.
[[maybe_unused]] const bool kDropsOnSignOut = (auth::on_sign_out(drop_cache), true);

}  // namespace

namespace {

// A file that is missing, unreadable or larger than kMaxCacheFile yields a discarded value. That
// value is not an object, so belongs_to() rejects it.
Json read_document(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_own(path, kMaxCacheFile);
  if (!bytes) return Json(Json::value_t::discarded);
  return strict_json::parse_bounded(*bytes);
}

// Byte-exact comparison; no case folding is done here.
bool belongs_to(const Json& doc, std::string_view email) {
  if (!doc.is_object()) return false;
  const auto it = doc.find("email");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == email;
}

}  // namespace

// as_of must be a non-negative integer that fits in int64; a float, a negative value, or an
// unsigned value above INT64_MAX gives no entry. data may be any JSON value.
std::optional<CacheEntry> cache_read(const std::filesystem::path& path, std::string_view email, std::string_view key) {
  const Json doc = read_document(path);
  if (!belongs_to(doc, email)) return std::nullopt;
  const auto entry = doc.find(std::string(key));
  if (entry == doc.end() || !entry->is_object()) return std::nullopt;
  const auto as_of = entry->find("as_of");
  const auto data = entry->find("data");
  if (as_of == entry->end() || data == entry->end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so that case is checked first and bounded
  // against INT64_MAX.
  if (as_of->is_number_unsigned()) {
    const auto v = as_of->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return CacheEntry{static_cast<std::int64_t>(v), *data};
  }
  if (as_of->is_number_integer() && as_of->get<std::int64_t>() >= 0) return CacheEntry{as_of->get<std::int64_t>(), *data};
  return std::nullopt;
}

// Other keys of the same account are kept. A document of another account, or an unreadable one, is
// replaced by a fresh {"email"} object.
void cache_write(const std::filesystem::path& path, std::string_view email, std::string_view key, std::int64_t as_of,
                 const Json& data) {
  Json doc = read_document(path);
  if (!belongs_to(doc, email)) doc = Json{{"email", std::string(email)}};
  doc[std::string(key)] = Json{{"as_of", as_of}, {"data", data}};
  // If the folder cannot be made the write is skipped silently. The dump below replaces invalid
  // UTF-8 rather than throwing.
  if (path.has_parent_path() && !platform::make_own_folder(path.parent_path())) return;
  // The account's e-mail and courses: readable by this user only.
  (void)platform::fs::replace_file(path, doc.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
}

// The state is always "offline"; cached is true and data is set only when cache_read finds an
// entry for this email and key.
Json unavailable_view(std::string message, const std::filesystem::path& path, std::string_view email,
                      std::string_view key) {
  if (auto entry = cache_read(path, email, key))
    return view("offline", std::move(message), std::move(entry->data), entry->as_of, true);
  return view("offline", std::move(message));
}

// Cleaning can shorten or empty the text, so the emptiness check runs on the cleaned result, not
// the raw string.
std::optional<std::string> text(const Json& value, std::string_view key, std::size_t max) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string out = base::remote_text::clean(it->get_ref<const std::string&>(), max);
  if (out.empty()) return std::nullopt;
  return out;
}

// The id is percent-encoded before it is appended after "/resources/" on the given origin.
std::string course_url(std::string_view id, std::string_view learning_origin) {
  return std::string(learning_origin) + "/resources/" + base::unicode::percent_encode(id);
}

std::string course_url(std::string_view id) { return course_url(id, zarn_config::kLearningOrigin); }

// Only A–Z are changed; other bytes, including those of multi-byte UTF-8 characters, pass through
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace hub
