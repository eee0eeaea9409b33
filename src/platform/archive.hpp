// Unpacking a gzip-compressed tar archive whose content is untrusted (libarchive reads it, and
// every member is written here, below one folder, without following any link on disk).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::archive {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// When an unpack stops: once the decompressor has produced more than `ratio` times the
// archive's size and more than `floor` bytes (data skipped included), or once what it has made
// costs more than that; or once the folder's volume has less than `reserve` bytes free, or
// fewer free inodes than its inode reserve. With `copy_alongside` (a copy of what is unpacked
// will be made on the same volume), the room left must hold that copy as well.
struct Bounds {
  std::uint64_t ratio = 32;
  std::uint64_t floor = 64 * kMiB;
  std::uint64_t reserve = 64 * kMiB;
  bool copy_alongside = false;
};

struct Refusal {
  enum Kind {
    unreadable,  // not a gzip-compressed tar archive, or a damaged one
    outside,     // a member named with an absolute path or "..", or a hard link to such a name
    special,     // a device, FIFO or socket
    too_large,   // past the ratio and the floor
    no_room,     // past what the free space allows
    no_inodes,   // past what the free inodes allow
    write,       // a member that could not be written, or a link or file standing in its way
  } kind;
  std::string text;    // what happened; member names shown escaped (base::text::visible)
  std::string member;  // the member's name, shown escaped, when one member is the cause
};

// Unpacks `archive` into the existing folder `folder`. Only folders, regular files, symbolic
// links and hard links to earlier members are made; a device, FIFO or socket stops the unpack
// before anything of it is made. Nothing is written through a link: a link or file where a
// folder of a member's path should be stops the unpack; a link is made as a link and never
// followed. Ownership from the archive is never taken, and no member keeps a set-user-id,
// set-group-id or sticky bit or group or other write permission (folders are always
// owner-writable). What was written before a refusal stays; removing it is the caller's choice.
// Each member counts its header (512 bytes) and its data as far as it reaches (holes of a sparse
// file included).
std::expected<void, Refusal> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                           const Bounds& bounds = {});

}  // namespace platform::archive
