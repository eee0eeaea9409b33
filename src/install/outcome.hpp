// The result of an install.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace install {

// The flags start false and spctl_output empty, so an outcome whose checks were never filled in
// reports them as not passed.
struct InstallOutcome {
  std::string slug;
  std::string installed_path;
  std::optional<std::string> version;
  bool quarantine_removed = false;
  bool codesign_ok = false;
  bool spctl_ok = false;
  std::string spctl_output;
  std::optional<std::string> warning;
};

// Gives one key per field, in field order; an empty optional becomes null.
nlohmann::ordered_json to_json(const InstallOutcome& o);

}  // namespace install
