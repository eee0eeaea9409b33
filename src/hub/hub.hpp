// Shared machinery of the account-bound views: the authenticated request and its
// classification, the view envelope, the per-account cache file and remote text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/remote_text.hpp"

namespace hub {

// Objects keep their keys sorted, as every view, cache document and reply of the hub is written.
using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};
inline constexpr std::uint64_t kMaxBody = 1'048'576;
// The cache file holds at most one answer of each view; a larger one reads as no cache.
inline constexpr std::uint64_t kMaxCacheFile = 4 * kMaxBody;
inline constexpr std::size_t kMaxReason = 120;

// Where the services live: the built-in origins, or loopback servers in tests.
struct Services {
  std::string learning;
  std::string goals;
  std::string meeting;
  std::chrono::milliseconds timeout = kRequestTimeout;

  static Services built_in();
};

// Messages of the shared states.
inline constexpr const char* kSignedOutMessage = "Sign in with Zarn ID to see this.";
inline constexpr const char* kStaleMessage = "Your Zarn ID sign-in has expired. Sign in again to refresh.";
inline constexpr const char* kChangedMessage = "Your Zarn ID account changed. Refresh to load the new account.";

// The view envelope: {"as_of", "cached", "data", "message", "state"}.
Json view(std::string_view state, std::optional<std::string> message = std::nullopt, Json data = nullptr,
          std::optional<std::int64_t> as_of = std::nullopt, bool cached = false);

// The classified answer of a request.
struct Reply {
  enum class Kind { json, link_required, ambiguous_account, unauthorized, failed };
  Kind kind = Kind::failed;
  Json value;          // Kind::json
  std::string reason;  // Kind::failed, already cleaned

  static Reply failed(std::string reason) { return {Kind::failed, nullptr, std::move(reason)}; }
};

Reply classify(long status, const Json& value);

// GET with the ID token as the bearer: no redirect followed, the body read through the 1 MiB
// cap while it arrives, the whole exchange within `timeout`.
Reply call(const std::string& url, const std::string& id_token, std::chrono::milliseconds timeout = kRequestTimeout);

// "hub-cache.json" in the per-user data folder.
std::filesystem::path cache_file();

struct CacheEntry {
  std::int64_t as_of = 0;
  Json data;
};

// The entry of `key` when the file belongs to exactly this e-mail; no lock taken.
std::optional<CacheEntry> cache_read(const std::filesystem::path& path, std::string_view email, std::string_view key);

// Sets the entry of `key`, dropping the entries of any other account; written through
// "hub-cache.tmp" and renamed. The caller holds auth::GUARD. Failures are ignored.
void cache_write(const std::filesystem::path& path, std::string_view email, std::string_view key, std::int64_t as_of,
                 const Json& data);

// An "offline" view with `message`, carrying the cached entry when there is one.
Json unavailable_view(std::string message, const std::filesystem::path& path, std::string_view email,
                      std::string_view key);

// The string member `key` of an object, cleaned to `max`; none when missing, not a string or
// empty after cleaning.
std::optional<std::string> text(const Json& value, std::string_view key, std::size_t max);

// The learning service's page of one course.
std::string course_url(std::string_view id, std::string_view learning_origin);
std::string course_url(std::string_view id);

std::string ascii_lower(std::string_view s);

}  // namespace hub
