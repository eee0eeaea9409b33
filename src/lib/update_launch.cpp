/*
 * Decides what an update of one catalog entry should do, carries that decision out, and turns
 * plans, outcomes and launches into JSON. update_slug collects the facts through install::deps:
 * the installed match, the live version, whether the app is running and whether an update is
 * available. It hands them to make_plan, then dispatches on the action string make_plan chose. An
 * "open" action goes through launch_slug_checked and a "reinstall" action through install_slug.
 * The action strings written in make_plan and compared in update_slug must stay identical, or a
 * plan falls into the final error branch.
 */
#include "lib/update_launch.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "catalog/live.hpp"
#include "catalog/load.hpp"
#include "platform/open_url.hpp"
#include "install/run.hpp"
#include "lib/install_app.hpp"
#include "platform/paths.hpp"
#include "strict_json/strict.hpp"

namespace lib {

nlohmann::ordered_json to_json(const UpdatePlan& p) {
  nlohmann::ordered_json j;
  j["slug"] = p.slug;
  j["channel"] = p.channel;
  j["installed_version"] = strict_json::or_null(p.installed_version);
  j["installed_path"] = strict_json::or_null(p.installed_path);
  j["latest_version"] = strict_json::or_null(p.latest_version);
  j["version_source"] = p.version_source;
  j["update_available"] = p.update_available;
  j["running"] = p.running;
  j["action"] = p.action;
  j["reason"] = p.reason;
  return j;
}

// The first branch that matches wins, so order matters: with reinstall asked, a self-updating app
// skips "open" and reaches the running check, and a running app is never replaced.
UpdatePlan make_plan(const catalog::Entry& entry, const PlanInputs& in) {
  UpdatePlan p;
  p.slug = entry.id;
  p.channel = entry.is_self_updating() ? "self" : "library";
  if (in.installed) {
    p.installed_version = in.installed->version;
    p.installed_path = in.installed->path;
  }
  auto latest = catalog::latest_version(entry, in.live_version);
  p.latest_version = std::move(latest.version);
  p.version_source = std::move(latest.source);
  p.running = in.installed && in.running;
  p.update_available = in.installed && in.update_available;

  if (!in.installed && catalog::first_mac_target(entry)) {
    p.action = "install";
    p.reason = "not installed on this Mac — install it from the feed";
  } else if (!in.installed) {
    p.action = "none";
    p.reason = "no macOS build to install";
  } else if (!in.reinstall && !p.update_available && (!p.installed_version || !p.latest_version)) {
    p.action = "none";
    p.reason = "no version to compare — nothing to do";
  } else if (!in.reinstall && !p.update_available) {
    p.action = "none";
    p.reason = "up to date (" + *p.installed_version + "; feed has " + *p.latest_version + ")";
  } else if (entry.is_self_updating() && !in.reinstall) {
    p.action = "open";
    p.reason = entry.name + " updates itself — opening it lets its own signed updater install " +
               p.latest_version.value_or("");
  } else if (p.running) {
    p.action = "none";
    p.reason = entry.name + " is running — quit it before the Library replaces it";
  } else if (p.update_available) {
    p.action = "reinstall";
    p.reason = "reinstall " + p.latest_version.value_or("") + " from the feed over " +
               p.installed_version.value_or("");
  } else {
    p.action = "reinstall";
    p.reason = "reinstall the current feed build over the installed copy (asked for)";
  }
  return p;
}

}  // namespace lib

namespace lib {

nlohmann::ordered_json to_json(const UpdateOutcome& o) {
  nlohmann::ordered_json j;
  j["plan"] = lib::to_json(o.plan);
  j["performed"] = o.performed;
  j["opened"] = strict_json::or_null(o.opened);
  j["install"] = o.install ? install::to_json(*o.install) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const Launched& l) {
  nlohmann::ordered_json j;
  j["path"] = l.path;
  j["forced"] = l.forced;
  return j;
}

std::expected<UpdateOutcome, std::string> update_slug(const std::string& slug, bool reinstall, bool dry_run) {
  auto live = install::deps::load_live();
  auto found = catalog::find_entry(live.catalog.entries, slug);
  if (!found) return std::unexpected(found.error());
  const catalog::Entry& entry = *found;

  lib::PlanInputs in;
  in.reinstall = reinstall;
  in.installed = install::deps::match_installed(entry);
  in.live_version = catalog::live_version_of(live.live_versions, entry.id);
  if (in.installed) in.running = install::deps::is_running(in.installed->path);
  // update_available stays false unless the app is installed with a known version and a latest
  // version exists, which routes make_plan to "up to date" or "no version to compare".
  const std::optional<std::string> latest = catalog::latest_version(entry, in.live_version).version;
  if (in.installed && in.installed->version && latest) {
    in.update_available = install::deps::update_available(
        entry.id, *latest, entry.release ? entry.release->build : std::nullopt, *in.installed->version,
        in.installed->build);
  }

  UpdateOutcome out;
  out.plan = lib::make_plan(entry, in);
  // A dry run returns the plan without acting, whatever the action, "install" included.
  if (dry_run) {
    out.performed = "dry-run";
  } else if (out.plan.action == "none") {
    out.performed = "nothing";
  } else if (out.plan.action == "open") {
    auto l = launch_slug_checked(entry.id, false);
    if (!l) return std::unexpected(l.error());
    out.opened = l->path;
    out.performed = "opened";
  } else if (out.plan.action == "reinstall") {
    // Progress reports are dropped; the outcome keeps only the finished install result.
    auto r = install_slug(entry.id, [](std::string_view, std::uint64_t, std::uint64_t) {}, true);
    if (!r) return std::unexpected(r.error());
    out.install = *r;
    out.performed = "reinstalled";
  } else {
    return std::unexpected(base::text::excerpt(entry.name) + " is not installed — use install, not update");
  }
  return out;
}

namespace {

// Runs the opener on one argument and waits for it.
std::expected<install::RunResult, std::string> run_opener(const std::string& what) {
  // The opener is a command line: its first element is the program, the rest are leading
  // arguments, and the path to open goes last.
  auto opener = platform::opener();
  if (opener.empty()) return std::unexpected(std::string("no program to open with"));
  std::vector<std::string> args(opener.begin() + 1, opener.end());
  args.push_back(what);
  return install::run_plain(opener.front(), args);
}

}  // namespace

std::expected<Launched, std::string> launch_slug_checked(const std::string& slug, bool force) {
  auto loaded = install::deps::load_plain();
  auto found = catalog::find_entry(loaded.entries, slug);
  if (!found) return std::unexpected(found.error());
  const catalog::Entry& entry = *found;

  // A web entry opens its address and never looks for an installed copy.
  if (entry.mode == "web") {
    if (!entry.url) return std::unexpected(std::string("web entry has no url"));
    if (auto r = platform::open_url(*entry.url); !r) return std::unexpected(r.error());
    return Launched{*entry.url, force};
  }
  auto m = install::deps::match_installed(entry);
  if (!m) return std::unexpected(base::text::excerpt(entry.name) + " is not installed on this Mac");
  auto r = run_opener(m->path);
  if (!r) return std::unexpected(r.error());
  // An opener that ran but did not succeed is still an error, so a launch is reported only after
  // the opener exited cleanly.
  if (!r->success) return std::unexpected("open exited " + r->status);
  return Launched{m->path, force};
}

}  // namespace lib
