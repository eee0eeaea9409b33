#include "install/outcome.hpp"

namespace install {

namespace {
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const InstallOutcome& o) {
  nlohmann::ordered_json j;
  j["slug"] = o.slug;
  j["installed_path"] = o.installed_path;
  j["version"] = opt(o.version);
  j["quarantine_removed"] = o.quarantine_removed;
  j["codesign_ok"] = o.codesign_ok;
  j["spctl_ok"] = o.spctl_ok;
  j["spctl_output"] = o.spctl_output;
  j["warning"] = opt(o.warning);
  return j;
}

}  // namespace install
