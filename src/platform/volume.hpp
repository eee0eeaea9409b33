// What a volume has room for, and what a file costs on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::volume {

struct Room {
  std::uint64_t block = 4096;      // the allocation unit (f_frsize, else f_bsize)
  std::uint64_t free_bytes = 0;    // available to unprivileged users
  // Free inodes available to unprivileged users; none where the file system counts none.
  std::optional<std::uint64_t> free_inodes;
  std::uint64_t inode_reserve = 0;  // inodes to leave free: a tenth of the volume's and 1,024
};

// The room of the volume that holds the open file or folder, or of the path's nearest existing
// ancestor; none when the statistics call fails.
std::optional<Room> room_of(int fd);
std::optional<Room> room_of(const std::filesystem::path& path);

// The device of the path's nearest existing ancestor, links followed.
std::optional<std::uint64_t> device_of(const std::filesystem::path& path);

// What a file of `size` bytes occupies: whole blocks.
std::uint64_t blocks_for(std::uint64_t size, std::uint64_t block);

// Watches the room of the volume a file is written to: before its first byte and again after
// every `every` bytes, the volume must keep `reserve` bytes free beyond what is still to come
// (at least the next piece). A volume whose statistics cannot be read is not held back.
class WriteRoom {
 public:
  explicit WriteRoom(std::uint64_t reserve, std::uint64_t every = std::uint64_t{8} << 20)
      : reserve_(reserve), every_(every) {}
  // Whether `len` more bytes may go to the open file `fd`, `written` having gone before, of a
  // file expected to reach `expected` bytes in all (0: not known).
  bool allows(int fd, std::uint64_t written, std::uint64_t len, std::uint64_t expected);

 private:
  std::uint64_t reserve_;
  std::uint64_t every_;
  std::uint64_t next_look_ = 0;
};

}  // namespace platform::volume
