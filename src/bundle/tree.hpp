// What an app bundle from outside may hold, and settling a copy of one as this user's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace bundle {

// Whether the path is a folder itself, not a link to one.
bool is_real_folder(const std::filesystem::path& path);

// The first member of the folder's tree (links not followed) that is neither a folder, a
// regular file nor a symbolic link — a device, FIFO or socket — as its path below the folder;
// none when the tree holds only those three. An error when the tree cannot be walked.
std::expected<std::optional<std::filesystem::path>, std::string> special_member(const std::filesystem::path& folder);

// Makes every member of the tree (links not followed) owned by this process's user and group,
// and every member but the links free of set-user-id, set-group-id and sticky bits and of group
// and other write permission. Fails on a member that is no folder, regular file or link, and
// when the tree cannot be walked or changed.
std::expected<void, std::string> settle(const std::filesystem::path& folder);

}  // namespace bundle
