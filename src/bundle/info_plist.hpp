// Reading an app bundle's Info.plist from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bundle {

// A real Info.plist is a few KiB; anything larger is not read.
inline constexpr std::int64_t kMaxInfoPlist = 4 * 1024 * 1024;

// The bytes of the bundle's Contents/Info.plist when it is a readable regular file (links
// followed) of at most kMaxInfoPlist bytes; none otherwise.
std::optional<std::string> info_plist_bytes(const std::filesystem::path& app_path);

// CFBundleShortVersionString of the app's Info.plist, or nothing.
std::optional<std::string> read_version(const std::filesystem::path& app);

}  // namespace bundle
