// Live release feeds: resolving, fetching and parsing each downloadable entry's feed, and
// laying the published release over the catalog.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include <nlohmann/json.hpp>

#include "catalog/load.hpp"
#include "catalog/records.hpp"
#include "platform/http.hpp"

namespace catalog {

// Keyword of the update plug-in's manifest format (written in feed_type, accepted in
// update.feed and feed.type besides "latest").
inline constexpr const char* kPluginFeedKeyword = "updater";

enum class FeedKind {
  library,  // the maker's manifest, "library.json"
  plugin,   // the update plug-in's manifest, "latest.json"
};

// "library" or the plug-in keyword.
const char* feed_keyword(FeedKind kind);
// "library.json" or "latest.json".
const char* feed_file_name(FeedKind kind);
// Trimmed, lower-cased word: "library"/"plain" or the plug-in keyword/"latest"; else none.
std::optional<FeedKind> feed_kind(std::string_view word);

struct ResolvedFeed {
  std::string slug;
  std::string url;
  FeedKind kind = FeedKind::library;
};

struct LiveRelease {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::optional<std::string> build;
  std::optional<std::string> channel;
  std::vector<Target> targets;  // ascending byte order of platform
};

struct LiveInfo {
  std::string source;  // "live" or "catalog"
  std::string feed_url;
  std::string feed_type;
  std::optional<std::string> error;  // null when source is "live"
};

nlohmann::ordered_json to_json(const LiveInfo& info);

// Release storage base: origin + "/v0/b/" + bucket + "/o/desktop-releases%2F".
std::string release_storage_base();
// base + slug + "%2F" + file + "?alt=media".
std::string storage_object_url(std::string_view slug, std::string_view file_name);

// The feed of an entry of mode "download" (kind, slug, address); none for any other mode.
std::optional<ResolvedFeed> resolve_feed(const Entry& entry);

// The feed client: connection within 4 s, every request within 6 s, body at most 10 MiB. A
// test build may shorten the request's limit (ZARN_TEST_FEED_LIMIT_MS, in milliseconds); the
// connection then has two thirds of it.
platform::http::Options live_agent();

std::expected<LiveRelease, std::string> parse_live(FeedKind kind, std::string_view text,
                                                   const std::vector<Target>& catalog_targets);

// A number's JSON text, a trimmed non-empty string, else none.
std::optional<std::string> json_str(const nlohmann::json* value);
inline std::optional<std::string> json_str(const nlohmann::json& value) { return json_str(&value); }

// "tar.gz", "dmg", "zip", "exe", "msi", "appimage" or "deb" by the name's ending.
std::optional<std::string> kind_from_file(const std::optional<std::string>& file_name);

// The published checksum of slug's build for the platform in its maker manifest. None only
// when the storage answers that there is none: a 404 from the storage's own origin, or a
// manifest (an object whose delivery.targets is an object) without a member for the platform
// or whose member has no sha256 (or a null one). Any other answer gives the reason: no
// connection, a time-out, a body cut short or over 10 MiB, any other status (a 404 from another
// origin after a redirect included), a body that is not UTF-8 or not JSON, another shape, a
// sha256 that is neither a string nor null.
std::expected<std::optional<std::string>, std::string> sidecar_sha256(std::string_view slug,
                                                                      std::string_view target_platform);

struct LatestVersion {
  std::optional<std::string> version;
  std::string source;  // "live" or "catalog"
};

// The live version when there is one, else the catalog release's (which may be none).
LatestVersion latest_version(const Entry& entry, const std::optional<std::string>& live_version);

// The entry's version in a map of live versions (live_versions_of), if any.
std::optional<std::string> live_version_of(const std::map<std::string, std::string>& live_versions,
                                           const std::string& id);

}  // namespace catalog

namespace catalog {

struct LiveCatalog {
  catalog::LoadedCatalog loaded;                  // with the live releases laid over
  std::map<std::string, catalog::LiveInfo> live;  // by entry id
};

// The feeds' pool, per host: over HTTP/1.1 one feed on each of up to kFeedHttp1Connections
// connections; over HTTP/2 up to kFeedStreams feeds on each of up to kFeedHttp2Connections.
// A test build may set the HTTP/1.1 bound (ZARN_TEST_FEED_CONNECTIONS).
inline constexpr std::size_t kFeedHttp1Connections = 256;
inline constexpr std::size_t kFeedHttp2Connections = 8;
inline constexpr std::size_t kFeedStreams = 100;
// A feed whose request could not go out within twice live_agent's limit of the load's start is
// given up.
platform::http::PoolBounds feed_pool();

// Loads the catalog and fetches every downloadable entry's feed over feed_pool from the
// calling thread. Each feed has live_agent's limits from the moment its request can go out.
// Throws base::FatalStop for an unusable catalog override.
LiveCatalog load_live();

// Entry id -> version, for entries whose live outcome is "live" and whose release has a version.
std::map<std::string, std::string> live_versions_of(const std::vector<catalog::Entry>& entries,
                                                    const std::map<std::string, catalog::LiveInfo>& live);

}  // namespace catalog
