// The macOS paths the launcher names, mapped for this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "/Applications", "/Volumes/…" and the system programs: with ZARN_MAC_ROOT set, that folder
// followed by the path; otherwise the path unchanged.
std::string mac_path(std::string_view macos_path);

// Whether a Mac root is in use.
bool has_mac_root();

// The program and leading arguments that open an address or a path in the desktop's
// default handler: "/usr/bin/open" (under a Mac root), else "gio open".
std::vector<std::string> opener();

// The user's home folder: HOME when set and not empty, else the account's home folder;
// nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The application data folder: "Library/Application Support/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// The application log folder: "Library/Logs/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

}  // namespace platform
