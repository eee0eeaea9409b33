/*
 * Loads the catalog from the first source that works: a file named by ZARN_LIBRARY_CATALOG, then
 * the web endpoint, then the cached copy of the last fetch, then the copy compiled into the
 * binary. Each text must be UTF-8 JSON with at least one entry, and a network body that parses is
 * also written to the cache. Whichever source wins, post_process drops games and refused ids and
 * strips entries marked soon, and the note explains any fallback.
 */
#include "catalog/load.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "catalog/read.hpp"
#include "catalog/flavour.hpp"
#include "base/fatal.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"
#include "zarn_config.hpp"

extern "C" {
extern const char zarn_embedded_catalog[];
extern const unsigned long zarn_embedded_catalog_size;
}

namespace catalog {
namespace {

constexpr const char* kOverrideVar = "ZARN_LIBRARY_CATALOG";
// Bounds a fetched catalog, its cached copy and the override file alike.
constexpr std::uint64_t kMaxBody = 10'485'760;

// Overlapping loads in one process must not write the temporary file at once.
std::mutex& cache_write_lock() {
  static std::mutex m;
  return m;
}

// Creates the cache folder as the user's own before replacing catalog.json; the lock covers both
// steps.
std::expected<void, std::string> write_cache(const std::string& text) {
  std::lock_guard<std::mutex> guard(cache_write_lock());
  const auto dir = platform::cache_dir();
  if (auto made = platform::make_own_folder(dir); !made) return made;
  return platform::fs::replace_file(dir / "catalog.json", text);
}

// The cache is read like a fetched catalog: within its size, and only as the launcher's own file.
std::expected<std::string, std::string> read_cache_file(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_own(path, kMaxBody);
  if (!bytes) return bytes;
  if (!base::text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// The override is read only as a regular file within the size a fetched catalog may have: a
// device would be read without end and a FIFO would block the open.
std::expected<std::string, std::string> read_override_file(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_regular_file(path, kMaxBody);
  if (!bytes) return bytes;
  if (!base::text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

const char* source_word(CatalogSource source) {
  switch (source) {
    case CatalogSource::network: return "network";
    case CatalogSource::cache: return "cache";
    case CatalogSource::embedded: return "embedded";
  }
  // Covers a value outside the three enumerators.
  return "embedded";
}

std::string_view embedded_catalog_text() {
  return std::string_view(zarn_embedded_catalog, zarn_embedded_catalog_size);
}

std::expected<Catalog, std::string> parse(std::string_view text) {
  auto doc = read_catalog_document(text);
  if (!doc) return std::unexpected("catalog is not valid JSON: " + doc.error());
  // An empty entries list is rejected too, so a source must hold at least one entry to be used.
  if (doc->entries.empty()) return std::unexpected(std::string("catalog has no entries"));
  return doc;
}

std::expected<std::string, std::string> fetch(const std::string& url) {
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(20);
  options.max_body = kMaxBody;
  return platform::http::get_text(url, options);
}

std::string endpoint() { return std::string(zarn_config::kWebOrigin) + "/catalog.json"; }

std::filesystem::path cache_path() { return platform::cache_dir() / "catalog.json"; }

void post_process(Catalog& catalog) {
  auto& entries = catalog.entries;
  // Filtering comes first, so soon markers are counted only on entries that remain; when none of
  // them sets soon at all, soon=true entries of the embedded catalog mark the same ids here.
  std::erase_if(entries, [](const Entry& e) { return e.kind == "game" || !catalog::flavour::admits_id(e.id); });

  bool any_soon = false;
  for (const auto& e : entries) any_soon = any_soon || e.soon.has_value();
  if (!any_soon) {
    if (auto embedded = read_catalog_document(embedded_catalog_text())) {
      std::unordered_set<std::string> soon_ids;
      for (const auto& e : embedded->entries) {
        if (e.soon == true) soon_ids.insert(e.id);
      }
      for (auto& e : entries) {
        if (soon_ids.contains(e.id)) e.soon = true;
      }
    }
  }

  for (auto& e : entries) {
    // A soon entry becomes a manual placeholder: release, feed, update data and links are cleared,
    // and targets become an empty list rather than absent.
    if (e.soon != true) continue;
    e.mode = "manual";
    e.url.reset();
    e.release.reset();
    e.feed.reset();
    e.bundle_ids.reset();
    e.update.reset();
    e.links.reset();
    e.targets = std::vector<Target>{};
  }
}

LoadedCatalog load() {
  LoadedCatalog out;

  // A read or parse failure of the override throws base::FatalStop instead of falling back;
  // success is reported as source cache.
  if (const char* override_path = std::getenv(kOverrideVar); override_path && base::text::is_valid_utf8(override_path)) {
    const std::string path = override_path;
    auto content = read_override_file(path);
    if (!content) {
      throw base::FatalStop(std::string(kOverrideVar) + "=" + path + " could not be read: " + content.error());
    }
    auto parsed = parse(*content);
    if (!parsed) throw base::FatalStop(std::string(kOverrideVar) + "=" + path + ": " + parsed.error());
    out.catalog = std::move(*parsed);
    out.source = CatalogSource::cache;
    out.note = "catalog read from " + path + " (" + kOverrideVar + ")";
    post_process(out.catalog);
    return out;
  }

  std::string failure;
  auto body = fetch(endpoint());
  if (body) {
    auto parsed = parse(*body);
    if (parsed) {
      out.catalog = std::move(*parsed);
      out.source = CatalogSource::network;
      // The raw body is cached before post_process, so the cache keeps the unfiltered text, and a
      // failed write only adds a note.
      if (auto written = write_cache(*body); !written) {
        out.note = "catalog fetched, but could not be cached: " + written.error();
      }
      post_process(out.catalog);
      return out;
    }
    failure = parsed.error();
  } else {
    failure = body.error();
  }

  std::string offline = "offline or unreachable (" + failure + ") \u2014 showing the last copy saved on this Mac";
  // A cache file that cannot be read or parsed falls through to the embedded copy.
  if (auto cached = read_cache_file(cache_path())) {
    if (auto parsed = parse(*cached)) {
      out.catalog = std::move(*parsed);
      out.source = CatalogSource::cache;
      out.note = offline;
      post_process(out.catalog);
      return out;
    }
  }

  // An embedded text that fails to parse yields an empty catalog, so this last step cannot fail.
  if (auto embedded = parse(embedded_catalog_text())) out.catalog = std::move(*embedded);
  else out.catalog = Catalog{};
  out.source = CatalogSource::embedded;
  out.note = offline + " \u2014 falling back to the copy built into this app";
  post_process(out.catalog);
  return out;
}

}  // namespace catalog

namespace catalog {

// Returns a copy of the first entry with that id; the error quotes the id through excerpt.
std::expected<catalog::Entry, std::string> find_entry(const std::vector<catalog::Entry>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (e.id == id) return e;
  }
  return std::unexpected("no catalog entry called \"" + base::text::excerpt(id) + "\"");
}

}  // namespace catalog
