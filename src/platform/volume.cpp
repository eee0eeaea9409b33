#include "platform/volume.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "base/saturating.hpp"

namespace platform::volume {
namespace {

// A tenth of the inodes stays free, and a margin for what is made between two looks.
constexpr std::uint64_t kInodeMargin = 1024;

Room from(const struct statvfs& v) {
  Room r;
  const std::uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  if (unit != 0) r.block = unit;
  r.free_bytes = base::saturating_times(v.f_bavail, r.block);
  // A file system that keeps no inode count reports none in total.
  if (v.f_files != 0) {
    r.free_inodes = v.f_favail;
    r.inode_reserve = v.f_files / 10 + kInodeMargin;
  }
  return r;
}

// The path itself when it exists, else its nearest existing ancestor.
std::filesystem::path existing(std::filesystem::path p) {
  std::error_code ec;
  while (!std::filesystem::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  return p.empty() ? std::filesystem::path(".") : p;
}

}  // namespace

std::uint64_t blocks_for(std::uint64_t size, std::uint64_t block) {
  if (block == 0) return size;
  const std::uint64_t whole = size / block + (size % block != 0 ? 1 : 0);
  return base::saturating_times(whole, block);
}

bool WriteRoom::allows(int fd, std::uint64_t written, std::uint64_t len, std::uint64_t expected) {
  if (written < next_look_) return true;
  next_look_ = base::saturating_add(written, every_);
  const auto room = room_of(fd);
  if (!room) return true;
  const std::uint64_t coming = std::max<std::uint64_t>(expected > written ? expected - written : 0, len);
  const std::uint64_t need = base::saturating_add(blocks_for(coming, room->block), reserve_);
  return room->free_bytes >= need;
}

std::optional<Room> room_of(int fd) {
  struct statvfs v {};
  if (::fstatvfs(fd, &v) != 0) return std::nullopt;
  return from(v);
}

std::optional<Room> room_of(const std::filesystem::path& path) {
  struct statvfs v {};
  if (::statvfs(existing(path).c_str(), &v) != 0) return std::nullopt;
  return from(v);
}

std::optional<std::uint64_t> device_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(existing(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

}  // namespace platform::volume
