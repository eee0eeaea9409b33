// The macOS paths the launcher names, mapped for this machine.
#pragma once

#include <expected>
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

// The home folder of the launcher's own files: HOME when set and valid UTF-8, used unchanged (an
// empty HOME gives relative paths); else the account's home folder from the user database when
// it is absolute and valid UTF-8; else a sentence saying there is none.
std::expected<std::filesystem::path, std::string> own_home();
// own_home(), or a fatal stop with its sentence.
std::filesystem::path data_home();
// The per-user data folder: "Library/Application Support/<identifier>" in data_home(); it
// holds the catalog cache, the install receipts, the hub cache and the session lock.
std::filesystem::path cache_dir();
// The per-user download folder: "Library/Caches/<identifier>" in data_home().
std::filesystem::path download_dir();

// Whether the data and download folders, and each folder that leads to them below the home
// folder, may be used: the sentence of the first one that belongs to another user, that others
// may write, or that is a link another user made. What is missing is fine; nothing is created.
std::expected<void, std::string> check_own_folders();

// Makes `dir` with the folders that lead to it, each new one readable by this user only. Below
// the home folder every folder on the way, old or new, is held to check_own_folders' rules.
std::expected<void, std::string> make_own_folder(const std::filesystem::path& dir);

// The account's home folder from the user database, when it gives a non-empty one.
std::optional<std::filesystem::path> account_home();

// The shell's path resolver, used by the kit. Its home folder is HOME when set and not
// empty, else the account's home folder; nothing when neither gives one. With HOME set and
// valid, app_data_dir of the application identifier is cache_dir().
std::optional<std::filesystem::path> home_dir();

// The application data folder: "Library/Application Support/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// The application log folder: "Library/Logs/<identifier>" in the home folder.
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

}  // namespace platform
