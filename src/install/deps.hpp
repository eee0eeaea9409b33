// What the installer uses of the catalog, live feeds, scan and receipts modules, in the form
// it needs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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
// Records an install receipt; failures are ignored.
void record_install(const std::string& slug, const std::string& version,
                    const std::optional<std::string>& build,
                    const std::optional<std::string>& installed_build);
std::optional<std::string> sidecar_sha256(const std::string& slug, const std::string& platform);
// The update decision's first value, with the entry's stored receipt.
bool update_available(const std::string& slug, const std::string& latest,
                      const std::optional<std::string>& latest_build, const std::string& installed,
                      const std::optional<std::string>& installed_build);

}  // namespace install::deps
