// Reading an app bundle's Info.plist from disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bundle {

// A real Info.plist is a few KiB; anything larger is not read.
inline constexpr std::int64_t kMaxInfoPlist = 4 * 1024 * 1024;

// The bytes of the bundle's Contents/Info.plist when it is a readable regular file (links
// followed) of at most kMaxInfoPlist bytes; none otherwise.
std::optional<std::string> info_plist_bytes(const std::filesystem::path& app_path);

// The bundle's own Contents/Info.plist, read from inside the bundle: neither "Contents" nor
// "Info.plist" followed as a link. None when it is absent, unreadable or larger than
// kMaxInfoPlist; a sentence naming the problem when either is a link or Info.plist is no regular
// file (a bundle of outside content must not make the reader look elsewhere).
std::expected<std::optional<std::string>, std::string> own_info_plist_bytes(const std::filesystem::path& app);
// The same for the app folder open on the descriptor, named `shown` in the sentences.
std::expected<std::optional<std::string>, std::string> own_info_plist_bytes_at(int app, std::string_view shown);

// The string value of a key of an Info.plist's top dictionary, or nothing.
std::optional<std::string> info_string(std::string_view plist_bytes, std::string_view key);

// CFBundleShortVersionString of the app's own Info.plist (own_info_plist_bytes), or nothing.
std::optional<std::string> read_version(const std::filesystem::path& app);

}  // namespace bundle
