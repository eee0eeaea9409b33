/*
 * Adapters that the install code uses to reach the catalog and scan modules: loading the catalog
 * with or without live versions, matching an entry to installed apps, checking whether an app
 * runs, recording installs, sidecar hashes and update checks. pick_own() holds the only real
 * logic: it builds candidate apps from given bundle paths and optional Info.plist bytes, runs the
 * catalog match over them, and maps the winner back to its bundle position.
 */
#include "install/deps.hpp"

#include "catalog/live.hpp"
#include "catalog/load.hpp"

#include "base/text.hpp"
#include "bundle/info_plist.hpp"
#include "scan/scan.hpp"
#include "scan/updates.hpp"

namespace install::deps {

// live_versions is computed before the catalog is moved out, since the move leaves the source
// entries unusable.
LiveCatalog load_live() {
  auto live = catalog::load_live();
  LiveCatalog out;
  out.live_versions = catalog::live_versions_of(live.loaded.catalog.entries, live.live);
  out.catalog = std::move(live.loaded.catalog);
  return out;
}

catalog::Catalog load_plain() { return catalog::load().catalog; }

// Scans the installed apps afresh on each call.
std::optional<Match> match_installed(const catalog::Entry& entry) {
  const auto apps = scan::scan_installed();
  auto m = scan::match_entry(entry, apps, scan::bundle_map());
  if (!m) return std::nullopt;
  return Match{m->app.path, m->app.version, m->app.build, m->matched_by};
}

bool is_running(const std::string& app_path) { return scan::is_running(app_path); }

std::optional<Pick> pick_own(const catalog::Entry& entry, const std::vector<Bundle>& bundles) {
  // Which app is the entry's is a matter of identity; being marked soon is not.
  catalog::Entry own = entry;
  own.soon = false;
  std::vector<scan::InstalledApp> apps;
  std::vector<std::size_t> index;  // apps[i] is bundles[index[i]]
  std::vector<bool> identified;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    // Only a path that reads as text unchanged can be told from the others by its match.
    if (!base::text::is_valid_utf8(bundles[i].path.native())) continue;
    std::optional<scan::InstalledApp> app;
    // A bundle without Info.plist bytes, or one whose plist yields no app, still takes part with
    // only its path set, and is recorded as not identified.
    if (bundles[i].info_plist) app = scan::app_from_info_plist(bundles[i].path, *bundles[i].info_plist);
    identified.push_back(app.has_value());
    if (!app) {
      app.emplace();
      app->path = bundles[i].path.native();
    }
    apps.push_back(std::move(*app));
    index.push_back(i);
  }
  const auto m = scan::match_entry(own, apps, scan::bundle_map());
  if (!m) return std::nullopt;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // Maps the match back by path; the first equal path wins. For bundles [non-UTF-8, A, B] with B
    // matched, apps index 1 gives Pick{2, identified[1]}.
    if (apps[i].path == m->app.path) return Pick{index[i], identified[i]};
  }
  return std::nullopt;
}

// Reads the bundle's Info.plist and checks it as a single candidate.
bool is_own(const catalog::Entry& entry, const std::filesystem::path& app) {
  std::optional<std::string> bytes = bundle::info_plist_bytes(app);
  return pick_own(entry, {Bundle{app, std::move(bytes)}}).has_value();
}

// The result of recording the receipt is discarded.
void record_install(const std::string& slug, const std::string& version, const std::optional<std::string>& build,
                    const std::optional<std::string>& installed_build) {
  (void)scan::record_install(slug, scan::InstallReceipt{version, build, installed_build});
}

std::expected<std::optional<std::string>, std::string> sidecar_sha256(const std::string& slug,
                                                                      const std::string& platform) {
  return catalog::sidecar_sha256(slug, platform);
}

// Receipts are looked up by slug; without one, a null receipt is passed to the update check.
bool update_available(const std::string& slug, const std::string& latest,
                      const std::optional<std::string>& latest_build, const std::string& installed,
                      const std::optional<std::string>& installed_build) {
  const auto receipts = scan::load_receipts();
  const auto it = receipts.find(slug);
  const scan::InstallReceipt* receipt = it == receipts.end() ? nullptr : &it->second;
  return scan::update_check(latest, latest_build, installed, installed_build, receipt).update_available;
}

}  // namespace install::deps
