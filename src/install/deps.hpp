// What the installer uses of the catalog, live feeds, scan and receipts modules, in the form
// it needs.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.hpp"

namespace install::deps {

struct LiveCatalog {
  catalog::Catalog catalog;
  std::map<std::string, std::string> live_versions;  // entry id -> live version
};

// The catalog with its live feeds laid over it.
LiveCatalog load_live();
// The catalog without live feeds.
catalog::Catalog load_plain();

struct Match {
  std::string path;
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::string matched_by;
};

// Scans the installed apps and matches the entry against them.
std::optional<Match> match_installed(const catalog::Entry& entry);
bool is_running(const std::string& app_path);

// An app bundle as the matching rule sees it: by its Info.plist's bytes when it has them, else
// by its folder's name alone.
struct Bundle {
  std::filesystem::path path;
  std::optional<std::string> info_plist;
};
struct Pick {
  std::size_t index = 0;
  bool identified = false;  // its Info.plist was read; false: paired by its folder's name
};
// The first of the bundles, in the order given, that the entry's matching rule pairs with it
// (identifiers first, then names), whether or not the entry is marked soon; none when no
// bundle is the entry's. A bundle whose path is not valid UTF-8 is never paired.
std::optional<Pick> pick_own(const catalog::Entry& entry, const std::vector<Bundle>& bundles);
// Whether the app at the path is the entry's by that rule, read as the scan reads it.
bool is_own(const catalog::Entry& entry, const std::filesystem::path& app);
// Records an install receipt; failures are ignored.
void record_install(const std::string& slug, const std::string& version,
                    const std::optional<std::string>& build,
                    const std::optional<std::string>& installed_build);
// The checksum published beside the feed (catalog::sidecar_sha256).
std::expected<std::optional<std::string>, std::string> sidecar_sha256(const std::string& slug,
                                                                      const std::string& platform);
// The update decision's first value, with the entry's stored receipt.
bool update_available(const std::string& slug, const std::string& latest,
                      const std::optional<std::string>& latest_build, const std::string& installed,
                      const std::optional<std::string>& installed_build);

}  // namespace install::deps
