/*
 * Builds the shelf: every catalog entry with its install status, plus the live feed data, turned
 * into JSON for the page and the command line. shelf loads the live catalog and scans installed
 * apps, receipts and the bundle map once. It then classifies each entry through status_of. The
 * to_json overloads write each record's keys in a fixed order into room reserved for them.
 * app_exists answers a single entry's match, and cli_scan prints the whole shelf.
 */
#include "lib/shelf.hpp"

#include <algorithm>
#include <iostream>

#include "lib/cli.hpp"
#include "scan/scan.hpp"
#include "strict_json/strict.hpp"

namespace lib {

namespace {

// Each record's keys are added once, into room reserved for all of them.
using Members = strict_json::ObjectBuilder;

}  // namespace

nlohmann::ordered_json to_json(const EntryStatus& s) {
  // The reserved size matches the twelve keys set below and should change with them.
  Members j(12);
  j.set("id", s.id);
  j.set("status", s.status);
  j.set("installed_version", strict_json::or_null(s.installed_version));
  j.set("installed_build", strict_json::or_null(s.installed_build));
  j.set("installed_path", strict_json::or_null(s.installed_path));
  j.set("matched_by", strict_json::or_null(s.matched_by));
  j.set("update_channel", strict_json::or_null(s.update_channel));
  j.set("latest_version", strict_json::or_null(s.latest_version));
  j.set("latest_build", strict_json::or_null(s.latest_build));
  j.set("channel", strict_json::or_null(s.channel));
  j.set("version_source", strict_json::or_null(s.version_source));
  j.set("build_unverified", s.build_unverified);
  return j.take();
}

nlohmann::ordered_json to_json(const UntrackedApp& u) {
  Members j(5);
  j.set("id", u.id);
  j.set("name", strict_json::or_null(u.name));
  j.set("version", strict_json::or_null(u.version));
  j.set("build", strict_json::or_null(u.build));
  j.set("path", u.path);
  return j.take();
}

}  // namespace lib

namespace lib {


namespace {

// Status rules, checked in order. A matched app is "update-available" or "installed" according to
// update_check when both versions are known, and "installed" otherwise. An unmatched web entry is
// "web". A download entry with a Mac build is "not-installed", and anything else is "no-build".
lib::EntryStatus status_of(const catalog::Entry& e, const scan::AppIndex& apps,
                            const scan::BundleMap& map, const std::map<std::string, std::string>& live_versions,
                            const scan::Receipts& receipts) {
  lib::EntryStatus s;
  s.id = e.id;
  const auto match = scan::match_entry(e, apps, map);
  if (match) {
    s.installed_version = match->app.version;
    s.installed_build = match->app.build;
    s.installed_path = match->app.path;
    s.matched_by = match->matched_by;
  }
  // The latest version may come from this id's live feed version. latest.source says which source
  // gave it, and both stay unset when no version is known.
  if (auto latest = catalog::latest_version(e, catalog::live_version_of(live_versions, e.id)); latest.version) {
    s.latest_version = std::move(latest.version);
    s.version_source = std::move(latest.source);
  }
  if (e.release) {
    s.latest_build = e.release->build;
    s.channel = e.release->channel;
  }
  // update_channel is set only for download entries: "self" when the app updates itself, "library"
  // otherwise.
  if (e.mode == "download") s.update_channel = e.is_self_updating() ? "self" : "library";

  if (match) {
    if (s.installed_version && s.latest_version) {
      const auto r = receipts.find(e.id);
      // The entry's receipt, when one exists, is passed to update_check; when there is none, it
      // gets nullptr.
      const auto d = scan::update_check(*s.latest_version, s.latest_build, *s.installed_version, s.installed_build,
                                        r == receipts.end() ? nullptr : &r->second);
      s.status = d.update_available ? "update-available" : "installed";
      s.build_unverified = d.build_unverified;
    } else {
      s.status = "installed";
    }
  } else if (e.mode == "web") {
    s.status = "web";
  } else if (e.mode == "download" && catalog::first_mac_target(e)) {
    s.status = "not-installed";
  } else {
    s.status = "no-build";
  }
  return s;
}

}  // namespace

Shelf shelf() {
  auto live = catalog::load_live();
  const auto apps = scan::scan_installed();
  const auto live_versions = catalog::live_versions_of(live.loaded.catalog.entries, live.live);
  const auto receipts = scan::load_receipts();
  const auto map = scan::bundle_map();
  const scan::AppIndex index(apps);

  Shelf out;
  out.statuses.reserve(live.loaded.catalog.entries.size());
  for (const auto& e : live.loaded.catalog.entries) {
    out.statuses.push_back(status_of(e, index, map, live_versions, receipts));
  }
  // Counts entries matched to an app on disk, whatever their status.
  out.installed_count = static_cast<std::uint64_t>(std::count_if(
      out.statuses.begin(), out.statuses.end(), [](const lib::EntryStatus& s) { return s.installed_path.has_value(); }));
  // Only feeds whose source is "live" are counted.
  out.live_count = static_cast<std::uint64_t>(std::count_if(
      live.live.begin(), live.live.end(), [](const auto& kv) { return kv.second.source == "live"; }));
  // The catalog is moved out only after the loop, since status_of reads its entries.
  out.catalog = std::move(live.loaded.catalog);
  out.source = live.loaded.source;
  out.note = std::move(live.loaded.note);
  out.live = std::move(live.live);
  return out;
}

nlohmann::ordered_json to_json(const Shelf& s) {
  // Eight keys are set below: catalog, source, note, statuses, installed_count, live, live_count
  // and untracked.
  Members j(8);
  j.set("catalog", catalog::to_json(s.catalog));
  j.set("source", catalog::source_word(s.source));
  j.set("note", strict_json::or_null(s.note));
  nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
  statuses.get_ref<nlohmann::ordered_json::array_t&>().reserve(s.statuses.size());
  for (const auto& st : s.statuses) statuses.push_back(to_json(st));
  j.set("statuses", std::move(statuses));
  j.set("installed_count", s.installed_count);
  // The map's keys are unique and already in order: appended as they come, without the
  // ordered object's search for each key.
  nlohmann::ordered_json live = nlohmann::ordered_json::object();
  auto& members = live.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(s.live.size());
  for (const auto& [id, info] : s.live) members.Container::emplace_back(id, catalog::to_json(info));
  j.set("live", std::move(live));
  j.set("live_count", s.live_count);
  nlohmann::ordered_json untracked = nlohmann::ordered_json::array();
  for (const auto& u : s.untracked) untracked.push_back(to_json(u));
  j.set("untracked", std::move(untracked));
  return j.take();
}

std::string shelf_compact_json(const Shelf& s) {
  try {
    // Any exception while dumping, such as one for invalid UTF-8 in a string, yields an empty
    // string instead.
    return to_json(s).dump();
  } catch (const std::exception&) {
    return {};
  }
}

std::string shelf_pretty_json(const Shelf& s) {
  try {
    return to_json(s).dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

std::expected<bool, std::string> app_exists(const std::string& slug) {
  // Uses the catalog without live feeds and reads no receipts. It asks only whether some installed
  // app matches the entry.
  const auto loaded = catalog::load();
  const auto entry = catalog::find_entry(loaded.catalog.entries, slug);
  if (!entry) return std::unexpected(entry.error());
  const auto apps = scan::scan_installed();
  return scan::match_entry(*entry, apps, scan::bundle_map()).has_value();
}

int cli_scan() {
  // Returns 0 whatever the shelf holds, even when the dump came back empty.
  print_json(std::cout, shelf_pretty_json(shelf()));
  return 0;
}

}  // namespace lib
