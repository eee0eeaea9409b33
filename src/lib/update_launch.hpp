// Update plan and execution, and launching an entry.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "install/deps.hpp"
#include "install/outcome.hpp"

namespace lib {

struct UpdatePlan {
  std::string slug;
  std::string channel;  // "self" or "library"
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_path;
  std::optional<std::string> latest_version;
  std::string version_source;  // "live" or "catalog"
  bool update_available = false;
  bool running = false;
  std::string action;  // "none", "install", "open", "reinstall"
  std::string reason;
};

nlohmann::ordered_json to_json(const UpdatePlan& p);

// What the plan is drawn from.
struct PlanInputs {
  std::optional<install::deps::Match> installed;
  std::optional<std::string> live_version;
  bool running = false;
  bool update_available = false;
  bool reinstall = false;
};

// Channel, versions, action and reason for the entry (the first rule that applies).
UpdatePlan make_plan(const catalog::Entry& entry, const PlanInputs& in);

}  // namespace lib

namespace lib {

struct UpdateOutcome {
  lib::UpdatePlan plan;
  std::string performed;  // "dry-run", "nothing", "opened", "reinstalled"
  std::optional<std::string> opened;
  std::optional<install::InstallOutcome> install;
};

nlohmann::ordered_json to_json(const UpdateOutcome& o);

struct Launched {
  std::string path;
  bool forced = false;
};

nlohmann::ordered_json to_json(const Launched& l);

// Draws up the plan for the entry and, unless dry_run, carries it out.
std::expected<UpdateOutcome, std::string> update_slug(const std::string& slug, bool reinstall, bool dry_run);

// Opens a web entry's address, or the installed app. `force` is only echoed.
std::expected<Launched, std::string> launch_slug_checked(const std::string& slug, bool force);

}  // namespace lib
