// Bodies of the page commands for preflight, install, update, launch and opening an address.
// Each gives the reply as JSON or the error sentence unchanged.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lib {

// Sends one event with its payload to every web view; failures are the sender's to swallow.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The preflight of the entry's first Mac build against /Applications (`install::Preflight`).
std::expected<nlohmann::ordered_json, std::string> preflight_cmd_body(const std::string& slug);

// install_slug with "install-progress" events {"done","phase","slug","total"}
// (`install::InstallOutcome`). The caller holds the busy guard around it.
std::expected<nlohmann::ordered_json, std::string> install_cmd_body(const std::string& slug, bool overwrite,
                                                                    const EmitEvent& emit);

// update_slug without dry run (`UpdateOutcome`). The caller holds the busy guard around it.
std::expected<nlohmann::ordered_json, std::string> update_cmd_body(const std::string& slug, bool reinstall);

// launch_slug_checked (`Launched`).
std::expected<nlohmann::ordered_json, std::string> launch_cmd_body(const std::string& slug, bool force);

// platform::open_url; the reply is null.
std::expected<nlohmann::ordered_json, std::string> open_url_cmd_body(const std::string& url);

}  // namespace lib
