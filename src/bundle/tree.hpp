// What an app bundle from outside may hold, and settling a copy of one as this user's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bundle {

// Whether the path is a folder itself, not a link to one.
bool is_real_folder(const std::filesystem::path& path);

// What a tree holds, links not followed.
struct Survey {
  // The first member that is neither a folder, a regular file nor a symbolic link — a device,
  // FIFO or socket — as its path below the folder; none when the tree holds only those three.
  std::optional<std::filesystem::path> special;
  // What a copy of it writes on a volume of `block`-byte blocks, counted as an unpack counts:
  // each regular file its size in whole blocks, every name of a file with several in full; each
  // folder (the folder itself included) and link one block.
  std::uint64_t bytes = 0;
  std::uint64_t members = 0;  // the inodes a copy takes: one a member, the folder itself included
};

// Walks the tree to its end, or to its first special member. An error when it cannot be walked.
std::expected<Survey, std::string> survey(const std::filesystem::path& folder, std::uint64_t block);

// One member of a tree: its kind and size (a regular file's bytes, a link's target length; 0
// for a folder or anything else).
struct Member {
  enum Kind { folder, file, link, other } kind = other;
  std::uint64_t size = 0;
  bool operator==(const Member&) const = default;
};
// The members below a folder by their path relative to it.
using Members = std::map<std::string, Member>;

// The members below the folder open on `folder`, every folder entered through a descriptor and
// no link followed. An error when it cannot be walked.
std::expected<Members, std::string> members_at(int folder);

// The first member of `source` that `copy` does not hold with the same kind and size, as a
// phrase about it ("Contents/MacOS/App is missing"); none when it holds them all.
std::optional<std::string> first_difference(const Members& source, const Members& copy);

// Makes every member of the tree in the folder open on `folder` (links not followed, every
// folder entered through a descriptor) owned by this process's user and group, and every member
// but the links free of set-user-id, set-group-id and sticky bits and of group and other write
// permission. Fails on a member that is no folder, regular file or link, and when the tree
// cannot be walked or changed; members are named below `shown`.
std::expected<void, std::string> settle(int folder, const std::string& shown);

// Where a relative path inside the bundle open on `app` leads, its links followed only while
// they stay inside the bundle.
enum class Inside {
  file,     // a regular file inside
  other,    // a folder or anything else inside
  missing,  // nothing there, or a name below a file
  out,      // an absolute link, a ".." above the bundle, or more than 40 links on the way
};
Inside resolve_inside(int app, std::string_view path);

// The executable an Info.plist names (CFBundleExecutable; without one, the app's name without
// ".app") as a path inside the bundle: "Contents/MacOS/" + that name.
std::string executable_path(const std::optional<std::string>& info_plist, const std::string& app_name);

}  // namespace bundle
