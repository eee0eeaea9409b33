// Opening a downloaded build, placing its app and examining the placed copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bundle/plist.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/fs_tree.hpp"

namespace install {

// Copies an app bundle with ditto into the held folder.
std::expected<void, std::string> ditto(const std::filesystem::path& source, const platform::fs::HeldFolder& destination);

// The folders directly in the folder (not links to one) whose extension is exactly "app",
// sorted byte-wise by name.
std::vector<std::filesystem::path> apps_in(const std::filesystem::path& folder);
// The first of them.
std::optional<std::filesystem::path> find_app_in(const std::filesystem::path& folder);

// Unpacks a gzip-compressed tar archive into a fresh folder; the app at its top level. When
// `copy_to` (where the app is copied next) lies on the folder's volume, the room left must hold
// that copy too. A refusal by the bounds removes the folder.
std::expected<std::filesystem::path, std::string> extract_tar_gz(
    const std::filesystem::path& archive, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& copy_to = std::nullopt);

// The mount point in hdiutil's property-list output (XML or binary), if any.
std::optional<std::string> mount_point_from_plist(std::string_view output);
// The "mount-point" strings of the "system-entities" of one image's dictionary in hdiutil's
// output (its attach output, or an image of its info), in order.
std::vector<std::string> entity_mount_points(const bundle::PlistValue& image);

// Attaches a disk image read-only and gives its mount point.
std::expected<std::string, std::string> attach_dmg(const std::filesystem::path& image);

// Detaches; forces it only when the mount point is still there. Reports nothing.
void detach(const std::string& mount_point);

// What an app came packed in, and its size.
struct Packed {
  enum Kind { archive, disk_image } kind;
  std::uint64_t bytes;
};

// Before an app is copied into the folder: what a copy of it writes there (counted as an unpack
// counts, in the blocks of the folder's volume) must leave `bounds.reserve` bytes free, and the
// inodes it takes the volume's inode reserve; and the app may hold no more than an archive of
// its package's size may unpack to.
std::expected<void, std::string> check_room(const std::filesystem::path& app, const std::filesystem::path& folder,
                                            std::optional<Packed> packed,
                                            const platform::archive::Bounds& bounds = {});

using Renamer = platform::fs::Renamer;
using Moves = platform::fs::Moves;  // the moves the copy routine makes

// renameat2 with RENAME_EXCHANGE, and rename.
Moves system_moves();

// A replacement cut short between its two renames leaves the installed app only under
// ".N.zarn-old": puts it back under N when nothing is there. Only a real folder is put back;
// anything else there (a link, dangling or not, a file) is removed without being followed.
void restore_set_aside(const std::filesystem::path& folder, const std::string& name);

// Places the app into the folder and gives the placed app's path, one placement of a name at a
// time across processes and accounts (placement_lock). The source is held to the rules of an
// app from outside (a real folder of folders, files and links, its own Info.plist, an
// executable that is no link out of it). An app left under ".N.zarn-old" is put back first;
// then what records of this account's placements that are gone name at the hidden names is
// cleared by identity, and nothing else there is touched. The copy is made in a folder made
// afresh at ".N.zarn-new", recorded in the data folder and known by its identity; once copied
// it is settled as this user's, held to the source's rules again in place and must hold every
// member of the source with its kind and size; a copy that fails or is refused is removed. It
// is then renamed onto the app's name or, with overwrite, exchanged with the installed copy;
// where the exchange is refused, the installed copy is moved to ".N.zarn-old" and the new one
// onto its name, with a rollback when that fails. Nothing else that comes to stand at the
// hidden name is ever followed or put under N.
std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite);
// Asked about the app installed at the name before anything there is touched (while the
// placement holds its lock); its error sentence ends the placement.
using Vet = std::function<std::expected<void, std::string>(const std::filesystem::path& installed)>;
// Asked about the copy's own Info.plist (none when it has none) before the copy takes the
// name; its error sentence ends the placement, and the copy is removed.
using Accept = std::function<std::expected<void, std::string>(const std::optional<std::string>& info_plist)>;
// `waiting` is called once when another placement of the name holds the lock.
std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite, const Moves& moves,
                                                           const Vet& vet = {}, const Accept& accept = {},
                                                           const std::function<void()>& waiting = {});

// The placement lock of the app name in the folder: ".zarn-place-<SHA-256 of the name>.lock"
// beside the hidden names (a name of one length for every app name), which every account that
// writes the folder can open and lock. Removed by its holder when the placement ends.
std::filesystem::path placement_lock(const std::filesystem::path& folder, const std::string& name);

// Clears the hidden copies in the folder that records of this account's placements name whose
// process is gone: each by the device and inode its record holds (a folder still to be made:
// only an empty one), a copy set aside put back instead where its app is missing; only while
// the app's placement lock is free, so that a live placement of any account keeps its copies.
// No link is followed, and what no record names stays.
void clear_recorded_copies(const std::filesystem::path& folder);

struct BundleCheck {
  bool codesign_ok = false;
  bool spctl_ok = false;
  std::string spctl_output;
};

// Code-signature check and Gatekeeper assessment of the placed copy; never fails.
BundleCheck verify_bundle(const std::filesystem::path& app);

// Removes the quarantine attribute from the app and everything inside it.
std::expected<void, std::string> strip_quarantine(const std::filesystem::path& app);

// Whether the app folder itself still carries the quarantine attribute.
bool has_quarantine(const std::filesystem::path& app);

}  // namespace install
