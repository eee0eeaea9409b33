// Folders known by their identity rather than their name: made and held open by this process,
// removed and moved without following a link that stands at a name meanwhile.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace platform::fs {

// A file system object's device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of the real folder at the path (a link to one is none), or nothing.
std::optional<Identity> folder_identity(const std::filesystem::path& path);

// A folder held open by this process: its descriptor names it whatever stands at its name.
class HeldFolder {
 public:
  // Makes the folder (a mkdir, which fails when anything stands at the name, a link included)
  // and opens it, links not followed; fails unless what was opened is the empty folder of this
  // user that the name still holds. The error is the operating system's text.
  static std::expected<HeldFolder, std::string> make(const std::filesystem::path& path);
  // Opens the real folder at the path (never through a link at its last name), or at `name`
  // inside the folder open on `dir`.
  static std::expected<HeldFolder, std::string> open(const std::filesystem::path& path);
  static std::expected<HeldFolder, std::string> open_at(int dir, const std::string& name);

  int fd() const { return fd_; }
  const Identity& identity() const { return id_; }
  // Whether the path names this very folder, not a link to it.
  bool at(const std::filesystem::path& path) const { return folder_identity(path) == id_; }
  // Removes everything inside it, links not followed. Best effort.
  void empty() const;
  // Empties it, then removes it by its name when the name still holds it; a link or a file
  // planted at the name is removed instead, without following it. Best effort.
  void remove(const std::filesystem::path& path) const;

  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_), id_(other.id_) { other.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;

 private:
  HeldFolder(int fd, Identity id) : fd_(fd), id_(id) {}
  int fd_;
  Identity id_;
};

// The names inside the folder open on `dir` ("." and ".." left out), read through a
// descriptor of its own; or the operating system's error text.
std::expected<std::vector<std::string>, std::string> names_in(int dir);

// Removes what stands at the path: a folder with everything inside it, anything else by its
// name; no link is ever followed, neither at the path nor below it. Best effort.
void remove_tree(const std::filesystem::path& path);

// Removes what stands at `name` in the folder open on `dir`, as remove_tree does.
void remove_tree_at(int dir, const std::string& name);

// Removes the real folder at `name` in the folder open on `dir` with everything inside it, but
// only when it is the folder of that identity (a link at the name is never followed); without
// an identity, only an empty folder. True when it is gone.
bool remove_folder_at(int dir, const std::string& name, const std::optional<Identity>& identity);

// The folder `below` inside `base` (`base` itself opened as it is), every component of `below`
// opened as a real folder, never through a link; or the operating system's error text.
std::expected<Fd, std::string> open_folder_below(const std::filesystem::path& base,
                                                 const std::filesystem::path& below);

// Puts the held folder at `fresh` under the name `target`, keeping a complete copy under
// `target` throughout where the exchange works: afterwards `fresh` names the old copy. Where
// the exchange is refused, `target` is renamed to `aside` and `fresh` onto `target`, and a
// failure of the second rename moves `aside` back. Gives the path that now holds the old copy.
// Refused (`replaced`) unless `fresh` names the held folder, and after each move that puts a
// folder onto `target`, `target` must name it; where it does not (something else stood at
// `fresh` by then), the moves are undone and what was planted never stays under `target`.
std::expected<std::filesystem::path, SwapFailure> swap_held(const std::filesystem::path& target,
                                                           const std::filesystem::path& fresh,
                                                           const std::filesystem::path& aside,
                                                           const Moves& moves, const HeldFolder& held);

// Renames the held folder at `fresh` onto the free name `target`, with the same checks.
std::expected<void, SwapFailure> place_held(const std::filesystem::path& target, const std::filesystem::path& fresh,
                                            const Moves& moves, const HeldFolder& held);

// Puts the real folder at `name` in the folder open on `dir` (AT_FDCWD: a path) back under the
// free name `to`; anything else at `name` (a link, dangling or not, a file) is removed there
// without being followed, and is never put back. True when `to` then names that folder.
bool put_back(int dir, const std::filesystem::path& name, const std::filesystem::path& to);

}  // namespace platform::fs
