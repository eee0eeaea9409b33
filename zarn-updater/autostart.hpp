// The login item: a per-user launch-agent property list loaded through launchctl.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn_updater::autostart {

// "&", "<", ">", the double and the single quote as XML entities ("&" first).
std::string xml_escape(std::string_view text);

// HOME/Library/LaunchAgents/IDENTIFIER.plist
std::filesystem::path agent_path(const std::filesystem::path& home, std::string_view identifier);

// The agent's property list: it runs `program` without arguments at login.
std::string agent_plist(std::string_view label, std::string_view program);

// Puts the login item in place (on) or removes it, blocking while launchctl runs. Returns
// whether the item is in place afterwards: an enable without an executable path, with a
// failed write, a failed launchctl or a file that launchctl removed gives false.
bool set_login_item(const std::filesystem::path& home, std::string_view identifier, bool on,
                    const std::optional<std::string>& executable);

// The running executable's path as text (undecodable bytes replaced), if it can be found.
std::optional<std::string> executable_path();

}  // namespace zarn_updater::autostart
