/*
 * Turns each downloadable catalog entry's release feed into a published release laid over the
 * catalog. resolve_feed picks a feed's kind, slug and address. load_live then fetches all feeds
 * together with live_agent's limits over feed_pool's connections, and parse_live reads each body
 * as either the plug-in's latest.json or the maker's library.json, merging catalog targets of the
 * same platform into the feed's. A parsed feed replaces the entry's release unless it drops every
 * mac target the catalog had; otherwise the entry keeps its catalog release and its LiveInfo
 * records why. sidecar_sha256 separately asks a maker manifest for one platform's published
 * checksum.
 */
#include "catalog/live.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/unicode.hpp"
#include "strict_json/strict.hpp"
#include "zarn_config.hpp"

namespace catalog {

using nlohmann::json;

namespace {

// Caps every feed and maker-manifest body at 10 × 1024 × 1024 = 10,485,760 bytes, the same figure
// load.cpp uses for the catalog.
constexpr std::uint64_t kMaxFeedBody = 10ull * 1024 * 1024;

// The longest release version a feed may publish, in characters.
constexpr std::size_t kMaxVersionLength = 64;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives code points for
// UTF-8 text: "é" is two bytes but counts as one, so the 64 limit is in characters, not bytes.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool too_long(const std::string& version) { return characters(version) > kMaxVersionLength; }

// Null for a missing key or for any value that is not an object, so lookups can be chained through
// the pointer overload without type checks, e.g. member(member(doc, "delivery"), "targets").
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json* member(const json* obj, const char* key) { return obj ? member(*obj, key) : nullptr; }

// Resumes searching after the inserted text, so a replacement is never scanned again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// File name of a download address: last path segment, with "%2F" and "%20" decoded.
std::optional<std::string> file_name_of(std::string_view url) {
  // The query is cut and the last raw segment taken before decoding, so an escaped object path
  // resolves to its last part: ".../o/desktop-releases%2Fapp%2FApp%201.dmg?alt=media" gives "App
  // 1.dmg".
  url = url.substr(0, url.find('?'));
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string name(url);
  replace_all(name, "%2F", "/");
  replace_all(name, "%20", " ");
  // A decoded %2F is a separator again, hence the second cut; a name ending in a slash leaves
  // nothing, and an empty name gives none.
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// Accepts JSON integers of zero or more, stored unsigned or signed; negatives, fractions, strings
// and booleans give none.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A Target record read from a feed (defaults as in the catalog); none on a wrong type.
std::optional<Target> read_target(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Target t;
  bool ok = true;
  // Absent and null text fields are skipped, but a present non-string only marks the record bad,
  // so the remaining fields are still read before the single rejection at the end.
  const auto text = [&](const char* key, std::optional<std::string>& field) {
    const json* m = member(v, key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) ok = false;
    else field = m->get<std::string>();
  };
  // A platform of the wrong type rejects at once; an absent one keeps the default.
  if (const json* p = member(v, "platform")) {
    if (!p->is_string()) return std::nullopt;
    t.platform = p->get<std::string>();
  }
  text("label", t.label);
  text("url", t.url);
  text("file", t.file);
  text("kind", t.kind);
  text("sha256", t.sha256);
  text("signing", t.signing);
  text("signing_label", t.signing_label);
  text("team_id", t.team_id);
  text("note", t.note);
  // A present, non-null size must be a non-negative integer; 12.5 or -1 rejects the whole record.
  if (const json* s = member(v, "size"); s && !s->is_null()) {
    const auto size = non_negative_integer(s);
    if (!size) return std::nullopt;
    t.size = size;
  }
  // notarized must be a JSON boolean; the string "true" rejects the record.
  if (const json* n = member(v, "notarized"); n && !n->is_null()) {
    if (!n->is_boolean()) return std::nullopt;
    t.notarized = n->get<bool>();
  }
  if (!ok) return std::nullopt;
  return t;
}

// First catalog target with exactly this platform string, or null; later targets with the same
// platform are never reached.
const Target* catalog_target(const std::vector<Target>& targets, const std::string& platform) {
  for (const auto& t : targets) {
    if (t.platform == platform) return &t;
  }
  return nullptr;
}

// Stable, so targets with equal platforms keep their insertion order; std::string's comparison
// gives byte order.
void sort_by_platform(std::vector<Target>& targets) {
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Target& a, const Target& b) { return a.platform < b.platform; });
}

// A version is required, and a number is accepted as its JSON text. Each entry of platforms that
// has a url becomes a target. A catalog target for the same platform is copied first, so its
// labels, signing and note survive; a platform missing from the catalog is kept only when it
// starts with "darwin".
std::expected<LiveRelease, std::string> parse_plugin_manifest(const json& doc, const std::vector<Target>& cat) {
  LiveRelease rel;
  auto version = json_str(member(doc, "version"));
  if (!version) return std::unexpected("latest.json has no version");
  if (too_long(*version)) return std::unexpected("latest.json has a version longer than 64 characters");
  rel.version = std::move(*version);
  // A missing or non-object platforms member leaves no targets, which is not an error here;
  // load_live decides what that costs.
  if (const json* platforms = member(doc, "platforms"); platforms && platforms->is_object()) {
    for (const auto& [platform, v] : platforms->items()) {
      const auto url = json_str(member(v, "url"));
      if (!url) continue;
      Target t;
      if (const Target* base = catalog_target(cat, platform)) {
        t = *base;
      } else if (!platform.starts_with("darwin")) {
        continue;
      }
      // The feed owns url, file, sha256 and size, overwriting the catalog copy even with none when
      // the feed omits them, while kind is replaced only when the file name yields one.
      const auto name = file_name_of(*url);
      t.platform = platform;
      t.url = url;
      t.file = name;
      if (auto kind = kind_from_file(name)) t.kind = std::move(kind);
      t.sha256 = json_str(member(v, "sha256"));
      t.size = non_negative_integer(member(v, "size"));
      rel.targets.push_back(std::move(t));
    }
  }
  sort_by_platform(rel.targets);
  rel.pub_date = json_str(member(doc, "pub_date"));
  rel.notes = json_str(member(doc, "notes"));
  rel.build = json_str(member(doc, "build"));
  rel.channel = json_str(member(doc, "channel"));
  return rel;
}

// A release that is not an object gives the same error as a missing version. Every key of
// delivery.targets becomes a target, whatever its platform.
std::expected<LiveRelease, std::string> parse_library_manifest(const json& doc, const std::vector<Target>& cat) {
  const json* release = member(doc, "release");
  if (release == nullptr) return std::unexpected("library.json has no release");
  LiveRelease rel;
  auto version = json_str(member(*release, "version"));
  if (!version) return std::unexpected("library.json has no release.version");
  if (too_long(*version)) return std::unexpected("library.json has a release.version longer than 64 characters");
  rel.version = std::move(*version);
  if (const json* targets = member(member(doc, "delivery"), "targets"); targets && targets->is_object()) {
    for (const auto& [platform, v] : targets->items()) {
      // A malformed target record is not an error: it becomes an empty Target that keeps only its
      // platform key.
      Target t = read_target(v).value_or(Target{});
      t.platform = platform;
      // Catalog text fills the gaps for the same platform; size and sha256 are borrowed only when
      // both name the same url, so figures for another download are never attached.
      if (const Target* base = catalog_target(cat, platform)) {
        if (!t.label) t.label = base->label;
        if (!t.signing_label) t.signing_label = base->signing_label;
        if (!t.note) t.note = base->note;
        if (t.url && base->url && *t.url == *base->url) {
          if (!t.size) t.size = base->size;
          if (!t.sha256) t.sha256 = base->sha256;
        }
      }
      // Kind falls back to the file name's ending, e.g. "Tool.ZIP" gives "zip"; with no file the
      // kind stays none.
      if (!t.kind) t.kind = kind_from_file(t.file);
      rel.targets.push_back(std::move(t));
    }
  }
  sort_by_platform(rel.targets);
  rel.pub_date = json_str(member(*release, "pub_date"));
  rel.notes = json_str(member(*release, "notes"));
  rel.build = json_str(member(*release, "build"));
  rel.channel = json_str(member(*release, "channel"));
  return rel;
}

}  // namespace

const char* feed_keyword(FeedKind kind) { return kind == FeedKind::library ? "library" : kPluginFeedKeyword; }

const char* feed_file_name(FeedKind kind) { return kind == FeedKind::library ? "library.json" : "latest.json"; }

// Folds case before comparing, so "Latest" and "UPDATER" both select the plug-in format; an
// unknown word gives none, so the caller can try its next source.
std::optional<FeedKind> feed_kind(std::string_view word) {
  const std::string w = base::unicode::fold(word);
  if (w == "library" || w == "plain") return FeedKind::library;
  if (w == kPluginFeedKeyword || w == "latest") return FeedKind::plugin;
  return std::nullopt;
}

// ordered_json keeps source, feed_url, feed_type and error in this order when written out.
nlohmann::ordered_json to_json(const LiveInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = info.source;
  j["feed_url"] = info.feed_url;
  j["feed_type"] = info.feed_type;
  j["error"] = strict_json::or_null(info.error);
  return j;
}

std::string release_storage_base() {
  return std::string(zarn_config::kStorageOrigin) + "/v0/b/" + zarn_config::kStorageBucket +
         "/o/desktop-releases%2F";
}

// Slug and file are joined by an encoded slash, so the object name stays one path segment: slug
// "app" with "library.json" gives the base + "app%2Flibrary.json?alt=media".
std::string storage_object_url(std::string_view slug, std::string_view file_name) {
  return release_storage_base() + std::string(slug) + "%2F" + std::string(file_name) + "?alt=media";
}

// Kind comes from feed.type, then update.feed, each skipped when unrecognised; failing both,
// self-updating entries get the plug-in format and others the library one.
std::optional<ResolvedFeed> resolve_feed(const Entry& entry) {
  if (entry.mode != "download") return std::nullopt;
  ResolvedFeed feed;

  std::optional<FeedKind> kind;
  if (entry.feed && entry.feed->type) kind = feed_kind(*entry.feed->type);
  if (!kind && entry.update) kind = feed_kind(entry.update->feed);
  feed.kind = kind.value_or(entry.is_self_updating() ? FeedKind::plugin : FeedKind::library);

  std::string slug;
  if (entry.feed && entry.feed->slug) slug = *entry.feed->slug;
  else if (entry.update) slug = entry.update->slug;
  else slug = entry.id;
  // A slug that trims to empty falls back to the id, so a blank feed.slug never builds an address
  // ending in "desktop-releases%2F%2Flatest.json".
  if (base::text::trim_unicode(slug).empty()) slug = entry.id;
  feed.slug = std::move(slug);

  std::optional<std::string> url;
  if (entry.feed && entry.feed->url) url = entry.feed->url;
  else if (entry.update && entry.update->feed_url) url = entry.update->feed_url;
  if (url && url->starts_with("https://")) feed.url = *url;
  else feed.url = storage_object_url(feed.slug, feed_file_name(feed.kind));
  return feed;
}

namespace {

// In a test build, the variable's whole number within [low, high]; otherwise, or when it is
// not such a number, none.
std::optional<long> test_setting(const char* variable, long low, long high) {
  if (zarn_config::kTestCaFile[0] == '\0') return std::nullopt;
  const char* v = std::getenv(variable);
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  // strtol must consume the whole value, so "250ms" and "" are rejected, as is any number outside
  // [low, high].
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

platform::http::Options live_agent() {
  platform::http::Options o;
  o.connect_timeout = std::chrono::seconds(4);
  o.total_timeout = std::chrono::seconds(6);
  // The limit must lie between 100 ms and 10 minutes; the connect limit is two thirds by integer
  // division, e.g. 900 gives 600 ms and 100 gives 66 ms.
  if (const auto ms = test_setting("ZARN_TEST_FEED_LIMIT_MS", 100, 600'000)) {
    o.total_timeout = std::chrono::milliseconds(*ms);
    o.connect_timeout = std::chrono::milliseconds(*ms * 2 / 3);
  }
  o.max_body = kMaxFeedBody;
  return o;
}

platform::http::PoolBounds feed_pool() {
  platform::http::PoolBounds b;
  b.http1_connections = kFeedHttp1Connections;
  if (const auto n = test_setting("ZARN_TEST_FEED_CONNECTIONS", 1, 4096))
    b.http1_connections = static_cast<std::size_t>(*n);
  b.http2_connections = kFeedHttp2Connections;
  b.streams = kFeedStreams;
  // give_up follows the request limit: 12 s by default, or 1800 ms with
  // ZARN_TEST_FEED_LIMIT_MS=900.
  b.give_up = 2 * live_agent().total_timeout;
  return b;
}

// Numbers come back as their JSON text, so version 2 reads "2"; strings are trimmed of Unicode
// space, and blank strings, booleans, arrays and objects give none.
std::optional<std::string> json_str(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->dump();
  if (value->is_string()) {
    std::string t = base::text::trim_unicode(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Lower-cases the whole name and tests each ending with its dot, so "App.DMG" gives "dmg", while a
// bare "dmg" gives none.
std::optional<std::string> kind_from_file(const std::optional<std::string>& file_name) {
  if (!file_name) return std::nullopt;
  const std::string name = base::unicode::lower(*file_name);
  for (const char* kind : {"tar.gz", "dmg", "zip", "exe", "msi", "appimage", "deb"}) {
    if (name.ends_with(std::string(".") + kind)) return std::string(kind);
  }
  return std::nullopt;
}

std::expected<LiveRelease, std::string> parse_live(FeedKind kind, std::string_view text,
                                                   const std::vector<Target>& catalog_targets) {
  auto doc = strict_json::read_bounded(text);
  // The reader's text may quote bytes of the feed; keep it valid UTF-8.
  if (!doc) return std::unexpected("feed is not JSON: " + base::unicode::lossy_utf8(doc.error()));
  // The kind alone decides which layout is expected; the body is not inspected to choose.
  return kind == FeedKind::plugin ? parse_plugin_manifest(*doc, catalog_targets)
                                  : parse_library_manifest(*doc, catalog_targets);
}

std::expected<std::optional<std::string>, std::string> sidecar_sha256(std::string_view slug,
                                                                      std::string_view target_platform) {
  // catalog::fetch's bounds, with the status kept: the storage's own 404 says there is no manifest.
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(20);
  options.max_body = kMaxFeedBody;
  const std::string url = storage_object_url(slug, "library.json");
  const platform::http::Request req{"GET", url, {}, std::nullopt, platform::http::Redirects::follow};
  const auto reply = platform::http::request(req, options);
  if (!reply) return std::unexpected(base::unicode::lossy_utf8(reply.error().message));
  // A 404 means no manifest only when the final answer came from the request's own origin; after a
  // redirect elsewhere it is an error naming that origin.
  if (reply->status == 404) {
    const auto answered = platform::http::origin_of(reply->url);
    if (answered && answered == platform::http::origin_of(url)) return std::nullopt;
    return std::unexpected("the storage redirected to " + base::text::excerpt(answered.value_or(reply->url)) +
                           ", which answered with HTTP status 404");
  }
  // Status is judged before truncation, so an oversized error page reports its status, not its
  // size.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("the storage answered with HTTP status " + std::to_string(reply->status));
  if (reply->truncated) return std::unexpected("the manifest is larger than " + std::to_string(kMaxFeedBody) + " bytes");
  if (!base::text::is_valid_utf8(reply->body)) return std::unexpected(std::string("the manifest is not valid UTF-8"));
  const auto doc = strict_json::read_bounded(reply->body);
  if (!doc) return std::unexpected("the manifest is not JSON: " + base::unicode::lossy_utf8(doc.error()));
  // Only the maker's manifest can say that no checksum is published.
  const json* targets = member(member(*doc, "delivery"), "targets");
  if (targets == nullptr || !targets->is_object())
    return std::unexpected(std::string("the manifest has no delivery.targets object"));
  const auto it = targets->find(std::string(target_platform));
  // Lookup uses the exact platform key; a manifest without that platform counts as publishing no
  // checksum.
  if (it == targets->end()) return std::nullopt;
  const std::string name = base::text::excerpt(target_platform);
  if (!it->is_object()) return std::unexpected("the manifest's target " + name + " is not an object");
  const json* sha = member(*it, "sha256");
  if (sha == nullptr || sha->is_null()) return std::nullopt;
  if (!sha->is_string()) return std::unexpected("the manifest's sha256 of " + name + " is not a string");
  // A present sha256 string is returned as given, without trimming or format checks.
  return sha->get<std::string>();
}

// A live version, even one equal to the catalog's, is reported with source "live".
LatestVersion latest_version(const Entry& entry, const std::optional<std::string>& live_version) {
  if (live_version) return {live_version, "live"};
  return {entry.release ? entry.release->version : std::nullopt, "catalog"};
}

std::optional<std::string> live_version_of(const std::map<std::string, std::string>& live_versions,
                                           const std::string& id) {
  if (const auto it = live_versions.find(id); it != live_versions.end()) return it->second;
  return std::nullopt;
}

}  // namespace catalog

namespace catalog {

using catalog::LiveInfo;

LiveCatalog load_live() {
  LiveCatalog out{catalog::load(), {}};
  auto& entries = out.loaded.catalog.entries;

  struct Job {
    std::size_t index;
    catalog::ResolvedFeed feed;
    // This default error survives only if get_texts throws, since a normal return assigns every
    // job's result.
    std::expected<std::string, std::string> result = std::unexpected(std::string("feed fetch panicked"));
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto feed = catalog::resolve_feed(entries[i])) jobs.push_back(Job{i, std::move(*feed)});
  }
  // Any UTF-8 value of ZARN_LIBRARY_NO_LIVE disables fetching; each feed then records that reason
  // instead of a network error.
  const bool no_live = [] {
    const char* v = std::getenv("ZARN_LIBRARY_NO_LIVE");
    return v != nullptr && base::text::is_valid_utf8(v);
  }();

  if (no_live) {
    for (auto& job : jobs) job.result = std::unexpected(std::string("ZARN_LIBRARY_NO_LIVE set"));
  } else if (!jobs.empty()) {
    std::vector<std::string> urls;
    urls.reserve(jobs.size());
    for (const auto& job : jobs) urls.push_back(job.feed.url);
    try {
      auto results = platform::http::get_texts(urls, catalog::live_agent(), catalog::feed_pool());
      // results[k] is taken as the answer for urls[k], so get_texts must return one result per
      // address, in the same order.
      for (std::size_t k = 0; k < jobs.size(); ++k) jobs[k].result = std::move(results[k]);
    } catch (...) {
      // Every feed keeps "feed fetch panicked".
    }
  }

  for (auto& job : jobs) {
    auto& entry = entries[job.index];
    LiveInfo info{"catalog", job.feed.url, catalog::feed_keyword(job.feed.kind), std::nullopt};
    if (!job.result) {
      info.error = base::unicode::lossy_utf8(job.result.error());
    } else {
      static const std::vector<catalog::Target> kNone;
      // An entry without catalog targets is compared against an empty list, so the mac-target
      // check below never refuses its feed.
      const auto& cat_targets = entry.targets ? *entry.targets : kNone;
      auto live = catalog::parse_live(job.feed.kind, *job.result, cat_targets);
      if (!live) {
        info.error = live.error();
      } else {
        // A feed that drops every mac target the catalog had is refused whole, keeping the
        // catalog's release and targets.
        if (catalog::first_mac_target(cat_targets) && !catalog::first_mac_target(live->targets)) {
          info.error = "live feed (version " + base::text::excerpt(live->version) +
                       ") has no installable darwin target — using the catalog release";
        } else {
          catalog::Release rel;
          rel.version = live->version;
          // pub_date and notes fall back to the catalog release when the feed omits them; build
          // and channel come only from the feed.
          rel.pub_date = live->pub_date ? live->pub_date : (entry.release ? entry.release->pub_date : std::nullopt);
          rel.notes = live->notes ? live->notes : (entry.release ? entry.release->notes : std::nullopt);
          rel.build = live->build;
          rel.channel = live->channel;
          entry.release = std::move(rel);
          // Empty live targets leave the catalog's in place, so a version-only feed changes the
          // version but not the downloads.
          if (!live->targets.empty()) entry.targets = std::move(live->targets);
          info.source = "live";
        }
      }
    }
    // Keyed by id, so a later entry with the same id replaces an earlier entry's info.
    out.live.insert_or_assign(entry.id, std::move(info));
  }
  return out;
}

std::map<std::string, std::string> live_versions_of(const std::vector<catalog::Entry>& entries,
                                                    const std::map<std::string, catalog::LiveInfo>& live) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    const auto it = live.find(e.id);
    // Only entries whose feed was applied count; a catalog-sourced version is never reported as
    // live.
    if (it == live.end() || it->second.source != "live") continue;
    if (e.release && e.release->version) out.insert_or_assign(e.id, *e.release->version);
  }
  return out;
}

}  // namespace catalog
