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

// The home folder of the launcher's own files: HOME, or "/tmp" when HOME is not set or not
// valid UTF-8. The value is used unchanged, so an empty HOME gives relative paths.
std::filesystem::path data_home();
// The per-user data folder: "Library/Application Support/<identifier>" in data_home(); it
// holds the catalog cache, the install receipts, the hub cache and the session lock.
std::filesystem::path cache_dir();
// The per-user download folder: "Library/Caches/<identifier>" in data_home().
std::filesystem::path download_dir();

// The shell's path resolver, used by the kit. Its home folder is HOME when set and not
// empty, else the account's home folder; nothing when neither gives one. With HOME set and
// valid, app_data_dir of the application identifier is cache_dir().
std::optional<std::filesystem::path> home_dir();

// The application data folder: "Library/Application Support/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// The application log folder: "Library/Logs/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

}  // namespace platform
