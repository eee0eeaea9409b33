/*
 * Finds the app bundles under a set of scan roots and matches catalog entries to them. scan_roots
 * takes the roots from an environment variable or falls back to fixed folders; scan_installed
 * lists each *.app once per resolved path, reads its Info.plist into an InstalledApp and sorts the
 * list by path. AppIndex folds each app's identifier, name and folder stem into hash maps once,
 * and match_entry looks an entry up there, first by bundle identifiers and only then by names.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "bundle/info_plist.hpp"
#include "bundle/plist.hpp"
#include "platform/paths.hpp"
#include "base/unicode.hpp"
#include "zarn_config.hpp"

namespace scan {

namespace fs = std::filesystem;

namespace {

// Entry id -> bundle identifiers, for the maker's apps of both editions.
constexpr const char* kBundleMap = R"({
  "scribe": ["studio.zarn.scribe"],
  "tally": ["studio.zarn.tally"],
  "canvas": ["studio.zarn.canvas"],
  "relay": ["studio.zarn.relay"],
  "board": ["studio.zarn.board"],
  "forms": ["studio.zarn.forms"],
  "atlas": ["studio.zarn.atlas"],
  "pulse": ["studio.zarn.pulse"],
  "vault": ["studio.zarn.vault"],
  "orvane": ["studio.zarn.orvane"],
  "folian": ["studio.zarn.folian"],
  "lms": ["studio.zarn.lms"],
  "sekwa": ["studio.zarn.sekwa"],
  "belvan": ["studio.zarn.belvan"],
  "wenlow": ["studio.zarn.wenlow"],
  "starfold": ["studio.zarn.games.starfold"],
  "mossrun": ["studio.zarn.games.mossrun"],
  "tidewalker": ["studio.zarn.games.tidewalker"],
  "emberkeep": ["studio.zarn.games.emberkeep"],
  "cinderline": ["studio.zarn.games.cinderline"]
})";

// Entry id -> further display names its app may be installed under.
constexpr const char* kAliasMap = R"({
  "starfold": ["Starfold Deluxe"],
  "mossrun": ["Moss Run"],
  "tidewalker": ["Tide Walker"]
})";

// An unset variable and a value that is not valid UTF-8 both read as absent, so callers fall back
// as if it were unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Only a case-sensitive "app" after the last dot counts: "Foo.app" does, ".app" (dot first) and
// "Foo.APP" do not.
bool has_app_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "app") == 0;
}

// Folder name without its last extension (Foo for Foo.app).
std::string stem_of_last_component(std::string_view path) {
  const auto fs_path = fs::path(std::string(path));
  return fs_path.filename().stem().string();
}

// A parse failure or any value that is not a list of strings empties the whole map, through the
// exception that get throws.
std::map<std::string, std::vector<std::string>> parse_list_map(const char* text) {
  std::map<std::string, std::vector<std::string>> out;
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return {};
    for (const auto& [key, value] : doc.items()) {
      out[key] = value.get<std::vector<std::string>>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

std::string fold(std::string_view text) { return base::unicode::fold(text); }

// When the variable is set, its colon-separated pieces are the only roots, empty pieces skipped;
// set to "" it yields no roots at all and no defaults are added.
std::vector<fs::path> scan_roots() {
  std::vector<fs::path> roots;
  if (const auto value = env_text("ZARN_LIBRARY_SCAN_ROOTS")) {
    std::string_view rest = *value;
    while (true) {
      const auto colon = rest.find(':');
      const auto piece = rest.substr(0, colon);
      if (!piece.empty()) roots.emplace_back(std::string(piece));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return roots;
  }
  roots.emplace_back(platform::mac_path("/Applications"));
  // Without HOME, /Applications is added a second time; the set of canonical paths in
  // scan_installed keeps its apps from being listed twice.
  if (const auto home = env_text("HOME")) {
    roots.push_back(fs::path(*home) / "Applications");
    roots.push_back(fs::path(*home) / zarn_config::kDesktopRoot);
  } else {
    // Without a home folder these are absolute Mac paths again.
    roots.emplace_back(platform::mac_path("/Applications"));
    roots.emplace_back(platform::mac_path((fs::path("/") / zarn_config::kDesktopRoot).string()));
  }
  roots.emplace_back(platform::mac_path(zarn_config::kVolumeRoot));
  return roots;
}

std::optional<InstalledApp> read_info_plist(const fs::path& app_path) {
  const auto bytes = bundle::info_plist_bytes(app_path);
  if (!bytes) return std::nullopt;
  return app_from_info_plist(app_path, *bytes);
}

// The values come back in kKeys order, each possibly absent; with no CFBundleShortVersionString
// the version falls back to the CFBundleVersion text, so version and build then agree.
std::optional<InstalledApp> app_from_info_plist(const fs::path& app_path, std::string_view plist_bytes) {
  static constexpr std::string_view kKeys[] = {"CFBundleIdentifier", "CFBundleName", "CFBundleVersion",
                                               "CFBundleShortVersionString"};
  auto values = bundle::read_top_strings(plist_bytes, kKeys);
  if (!values) return std::nullopt;
  InstalledApp app;
  app.path = base::unicode::lossy_utf8(app_path.native());
  app.bundle_id = std::move((*values)[0]);
  app.name = std::move((*values)[1]);
  app.build = std::move((*values)[2]);
  app.version = (*values)[3] ? std::move((*values)[3]) : app.build;
  return app;
}

// A root that cannot be opened is skipped, and an error partway through a root ends that root with
// the apps found so far. Entries are chosen by name alone; one without a readable Info.plist is
// left out.
std::vector<InstalledApp> scan_installed() {
  std::vector<InstalledApp> apps;
  std::set<fs::path> seen;
  for (const auto& root : scan_roots()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The stored path keeps the root's own spelling; only the de-duplication key is resolved,
      // falling back to this path when resolving fails.
      const fs::path path = root / it->path().filename();
      if (!has_app_extension(it->path().filename().native())) continue;
      std::error_code cec;
      fs::path key = fs::canonical(path, cec);
      if (cec) key = path;
      // Recorded before reading, so a second path to the same bundle is skipped either way.
      if (!seen.insert(key).second) continue;
      if (auto app = read_info_plist(path)) apps.push_back(std::move(*app));
    }
  }
  // The order is byte-wise on the path text, so "Zed.app" sorts before "alpha.app".
  std::stable_sort(apps.begin(), apps.end(),
                   [](const InstalledApp& a, const InstalledApp& b) { return a.path < b.path; });
  return apps;
}

BundleMap bundle_map() { return parse_list_map(kBundleMap); }

// Only a pointer to apps is kept. Names receive both the CFBundleName and the folder stem, hence
// twice the reserve; an app without a name still registers its stem, and an empty folded name may
// be stored, but match_entry never looks one up.
AppIndex::AppIndex(const std::vector<InstalledApp>& apps) : apps_(&apps) {
  by_id_.reserve(apps.size());
  by_name_.reserve(2 * apps.size());
  // try_emplace keeps the first app of a key: list order decides ties.
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // A blank identifier names no app: it is nobody's to match.
    if (apps[i].bundle_id) {
      if (std::string id = fold(*apps[i].bundle_id); !id.empty()) by_id_.try_emplace(std::move(id), i);
    }
    if (apps[i].name) by_name_.try_emplace(fold(*apps[i].name), i);
    by_name_.try_emplace(fold(stem_of_last_component(apps[i].path)), i);
  }
}

std::optional<std::size_t> AppIndex::first_with_id(const std::string& folded) const {
  const auto it = by_id_.find(folded);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> AppIndex::first_with_name(const std::string& folded) const {
  const auto it = by_name_.find(folded);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// A fresh index is built on every call; for many entries, build one AppIndex and use the other
// overload.
std::optional<Match> match_entry(const catalog::Entry& entry, const std::vector<InstalledApp>& apps,
                                 const BundleMap& map) {
  return match_entry(entry, AppIndex(apps), map);
}

// Entries marked soon never match. The entry's own identifiers are listed before the compiled-in
// map's, but the winner is the app earliest in the list, whichever identifier found it: if one
// identifier hits app 5 and another app 2, app 2 is returned. Names are tried only when no
// identifier matches.
std::optional<Match> match_entry(const catalog::Entry& entry, const AppIndex& index, const BundleMap& map) {
  if (entry.soon.value_or(false)) return std::nullopt;

  std::vector<std::string> ids;
  if (entry.bundle_ids) {
    for (const auto& id : *entry.bundle_ids) ids.push_back(fold(id));
  }
  if (const auto it = map.find(entry.id); it != map.end()) {
    for (const auto& id : it->second) ids.push_back(fold(id));
  }
  // Of the apps carrying any of the identifiers, the first in list order.
  std::optional<std::size_t> by_id;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    if (const auto i = index.first_with_id(id); i && (!by_id || *i < *by_id)) by_id = i;
  }
  if (by_id) return Match{index.apps()[*by_id], "bundle-id"};

  // Parsed on first use only; a malformed alias table leaves each entry with just its own name.
  static const auto aliases = parse_list_map(kAliasMap);
  std::vector<std::string> names;
  names.push_back(fold(entry.name));
  if (const auto it = aliases.find(entry.id); it != aliases.end()) {
    for (const auto& alias : it->second) names.push_back(fold(alias));
  }
  // The entry's own name is tried against every app before the first alias.
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (const auto i = index.first_with_name(name)) return Match{index.apps()[*i], "bundle-name"};
  }
  return std::nullopt;
}

}  // namespace scan
