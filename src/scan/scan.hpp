// Installed-app scan and matching, install receipts and the version rules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/records.hpp"

namespace scan {

struct InstalledApp {
  std::string path;  // scan root joined with the entry's name, not resolved
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> build;
};

// A matched app and how it matched: "bundle-id" or "bundle-name".
struct Match {
  InstalledApp app;
  std::string matched_by;
};

using BundleMap = std::map<std::string, std::vector<std::string>>;

std::vector<std::filesystem::path> scan_roots();
// Every *.app directly under the scan roots, sorted byte-wise by path; never fails.
std::vector<InstalledApp> scan_installed();
// The bundle's Contents/Info.plist (XML or binary); none when unreadable or not a dictionary.
std::optional<InstalledApp> read_info_plist(const std::filesystem::path& app_path);
// The bundle at app_path as its Info.plist's bytes describe it; none when they are no property
// list whose root is a dictionary.
std::optional<InstalledApp> app_from_info_plist(const std::filesystem::path& app_path, std::string_view plist_bytes);
// Compiled-in map from entry id to bundle identifiers.
BundleMap bundle_map();
// A scanned list with each app's identifier, name and folder stem folded once, so that many
// entries are matched against it at the cost of a look-up each. It refers to `apps`, which
// must outlive it unchanged.
class AppIndex {
 public:
  explicit AppIndex(const std::vector<InstalledApp>& apps);
  const std::vector<InstalledApp>& apps() const { return *apps_; }
  // The first app in list order whose folded identifier is `folded`.
  std::optional<std::size_t> first_with_id(const std::string& folded) const;
  // The first app in list order whose folded CFBundleName or folder stem is `folded`.
  std::optional<std::size_t> first_with_name(const std::string& folded) const;

 private:
  const std::vector<InstalledApp>* apps_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// By bundle identifier first, then by name (entry name, then aliases) against
// CFBundleName or the bundle folder's stem.
std::optional<Match> match_entry(const catalog::Entry& entry, const AppIndex& apps, const BundleMap& map);
std::optional<Match> match_entry(const catalog::Entry& entry, const std::vector<InstalledApp>& apps,
                                 const BundleMap& map);

// Unicode white space trimmed at both ends, then full Unicode lower-casing.
std::string fold(std::string_view text);

struct InstallReceipt {
  std::string version;
  std::optional<std::string> build;
  std::optional<std::string> installed_build;
};

using Receipts = std::map<std::string, InstallReceipt>;

std::filesystem::path receipts_path();
// Every receipt, or none at all when the file is missing or in any way malformed.
Receipts load_receipts();
// Adds or replaces the receipt of id; calls are serialised within the process and, through
// "install-receipts.json.lock" beside the file, across processes.
std::expected<void, std::string> record_install(const std::string& id, const InstallReceipt& receipt);

// Whether a is strictly newer than b.
bool version_is_newer(std::string_view a, std::string_view b);
// A trimmed, all-digit build number up to 1,000,000,000; else none.
std::optional<std::uint64_t> build_number(const std::optional<std::string>& text);

struct UpdateDecision {
  bool update_available = false;
  bool build_unverified = false;
};

UpdateDecision update_check(std::string_view latest_version, const std::optional<std::string>& latest_build,
                            std::string_view installed_version,
                            const std::optional<std::string>& installed_build,
                            const InstallReceipt* receipt);

}  // namespace scan
