// The shelf: the catalog with its live feeds, joined with the installed apps and receipts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/live.hpp"
#include "catalog/load.hpp"
#include "catalog/records.hpp"

namespace lib {

struct EntryStatus {
  std::string id;
  std::string status;  // installed, update-available, web, not-installed, no-build
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_build;
  std::optional<std::string> installed_path;
  std::optional<std::string> matched_by;
  std::optional<std::string> update_channel;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_build;
  std::optional<std::string> channel;
  std::optional<std::string> version_source;
  bool build_unverified = false;
};

struct UntrackedApp {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::string path;
};

nlohmann::ordered_json to_json(const EntryStatus& s);
nlohmann::ordered_json to_json(const UntrackedApp& u);

}  // namespace lib

namespace lib {

struct Shelf {
  catalog::Catalog catalog;
  catalog::CatalogSource source = catalog::CatalogSource::embedded;
  std::optional<std::string> note;
  std::vector<lib::EntryStatus> statuses;
  std::uint64_t installed_count = 0;
  std::map<std::string, catalog::LiveInfo> live;
  std::uint64_t live_count = 0;
  std::vector<lib::UntrackedApp> untracked;
};

// Throws base::FatalStop only for an unusable catalog override.
Shelf shelf();

nlohmann::ordered_json to_json(const Shelf& s);
// No blank or line break between tokens (the page reply).
std::string shelf_compact_json(const Shelf& s);
// Two-space indentation, no final newline (the command line).
std::string shelf_pretty_json(const Shelf& s);


// Whether the entry's app is installed (catalog without live feeds); error for an unknown id.
std::expected<bool, std::string> app_exists(const std::string& slug);

// `--scan`: prints the pretty shelf and a newline to standard output; returns the exit code.
// A base::FatalStop propagates to the caller.
int cli_scan();

}  // namespace lib
