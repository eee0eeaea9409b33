/*
 * Turns an install's outcome into JSON with its keys in a fixed order, writing null for an absent
 * version or warning.
 */
#include "install/outcome.hpp"

#include "strict_json/strict.hpp"

namespace install {

nlohmann::ordered_json to_json(const InstallOutcome& o) {
  nlohmann::ordered_json j;
  j["slug"] = o.slug;
  j["installed_path"] = o.installed_path;
  j["version"] = strict_json::or_null(o.version);
  j["quarantine_removed"] = o.quarantine_removed;
  j["codesign_ok"] = o.codesign_ok;
  j["spctl_ok"] = o.spctl_ok;
  j["spctl_output"] = o.spctl_output;
  j["warning"] = strict_json::or_null(o.warning);
  return j;
}

}  // namespace install
