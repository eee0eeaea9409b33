/*
 * Removes folder trees and moves folders into place while checking device and inode identity, so
 * that a folder or link swapped in under a name is neither emptied nor removed. Walks go through
 * descriptors opened with kFolderFlags, and each name is looked at without following links. A
 * HeldFolder pairs an open descriptor with the identity it had when opened. swap_held and
 * place_held use that pairing through `Moves` to put a new copy under the target name, recheck the
 * result, and undo on a mismatch. put_back moves a folder from a name relative to a descriptor to
 * a path, with the same recheck.
 */
#include "platform/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::fs {
namespace {

// O_DIRECTORY refuses anything but a folder, and O_NOFOLLOW makes a link at the last name fail, so
// a walk only descends into real folders.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Two stats with the same device and inode pair describe the same object, even after a rename.
Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

}  // namespace

// Lists a duplicate of `dir` opened on ".", because closedir closes the descriptor it was handed;
// the caller's `dir` therefore stays open. Names come in readdir order, without "." and "..".
std::expected<std::vector<std::string>, std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int own = ::openat(dir, ".", kFolderFlags);
  if (own < 0) return std::unexpected(std::string(std::strerror(errno)));
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int e = errno;
    ::close(own);
    return std::unexpected(std::string(std::strerror(e)));
  }
  for (;;) {
    // A null readdir with errno still 0 marks the end of the listing; any other errno is a read
    // error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int e = errno;
  ::closedir(d);
  // On a read error the names gathered so far are dropped and only the error is returned.
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  return names;
}

namespace {

// Declared ahead because empty_at and remove_at call each other for nested folders.
void empty_at(int dir);

// Removes `name` in the folder open on `dir`: a folder through descriptors, anything else by
// its name alone.
void remove_at(int dir, const char* name) {
  struct stat st {};
  // Looks without following: a link to a folder counts as a non-folder and is unlinked itself,
  // never emptied.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  // If the open fails, for example because a link replaced the folder, nothing is emptied. The
  // rmdir below then fails on anything non-empty.
  const int sub = ::openat(dir, name, kFolderFlags);
  if (sub >= 0) {
    struct stat held {};
    // Only the folder just looked at: one swapped in meanwhile is left alone.
    if (::fstat(sub, &held) == 0 && identity_of(held) == identity_of(st)) empty_at(sub);
    ::close(sub);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

void empty_at(int dir) {
  // A folder that cannot be listed is treated as empty. The later rmdir of it fails, so it stays.
  for (const auto& n : names_in(dir).value_or(std::vector<std::string>{})) remove_at(dir, n.c_str());
}

// Takes what stands at `path` out of the way: a real folder goes back to `back` (never over
// anything), anything else is unlinked.
void take_out(const std::filesystem::path& path, const std::filesystem::path& back) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // RENAME_NOREPLACE fails when `back` already exists, and the folder then stays at `path`.
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, back.c_str(), RENAME_NOREPLACE);
}

// Reports that the name held something other than the held folder; `restored` tells whether the
// old copy is back in place.
std::unexpected<SwapFailure> replaced(bool restored) {
  return std::unexpected(SwapFailure{SwapFailure::replaced, std::make_error_code(std::errc::file_exists), restored});
}

}  // namespace

std::optional<Identity> folder_identity(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder gives no identity.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::expected<HeldFolder, std::string> HeldFolder::make(const std::filesystem::path& path) {
  // mkdir fails with "File exists" on a taken name, so an existing folder is never adopted.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  auto held = open(path);
  if (!held) return held;
  struct stat st {};
  if (::fstat(held->fd(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Another folder put in its place between the mkdir and the open is not this one.
  const auto inside = names_in(held->fd());
  // Only a folder owned by the effective user and still empty counts as the new one; anything else
  // is reported as "File exists".
  if (st.st_uid != ::geteuid() || !inside || !inside->empty()) return std::unexpected(std::string(std::strerror(EEXIST)));
  return held;
}

std::expected<HeldFolder, std::string> HeldFolder::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.native());
}

std::expected<HeldFolder, std::string> HeldFolder::open_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  HeldFolder held(fd, identity_of(st));
  // The name must still hold what was opened.
  struct stat named {};
  // On a mismatch, `held` is destroyed on return and closes the descriptor.
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(named) != held.id_)
    return std::unexpected(std::string(std::strerror(ENOENT)));
  return held;
}

void HeldFolder::empty() const { empty_at(fd_); }

// Empties through the descriptor, then removes the folder only while `path` still names it. A
// non-folder found at `path` is unlinked.
void HeldFolder::remove(const std::filesystem::path& path) const {
  empty();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (identity_of(st) == id_) ::rmdir(path.c_str());
    return;
  }
  ::unlink(path.c_str());
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void remove_tree(const std::filesystem::path& path) { remove_at(AT_FDCWD, path.c_str()); }

void remove_tree_at(int dir, const std::string& name) { remove_at(dir, name.c_str()); }

bool remove_folder_at(int dir, const std::string& name, const std::optional<Identity>& identity) {
  // With no identity given, only an empty folder is removed, by a plain rmdir.
  if (!identity) return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
  auto held = HeldFolder::open_at(dir, name);
  if (!held || held->identity() != *identity) return false;
  held->empty();
  struct stat named {};
  // The name is checked again after emptying, so a folder swapped in during the walk is not
  // removed.
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(named) != *identity) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

std::expected<Fd, std::string> open_folder_below(const std::filesystem::path& base,
                                                 const std::filesystem::path& below) {
  // `base` is opened with links followed, but each part of `below` is not. For example, "a/./b"
  // opens a and then b, while "a/../b" fails with EINVAL.
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(std::string(std::strerror(errno)));
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(std::string(std::strerror(EINVAL)));
    Fd next(::openat(dir.get(), part.c_str(), kFolderFlags));
    if (!next) return std::unexpected(std::string(std::strerror(errno)));
    dir = std::move(next);
  }
  return dir;
}

// On success, returns where the old copy now lies: `fresh` after an exchange, `aside` after the
// two renames.
std::expected<std::filesystem::path, SwapFailure> swap_held(const std::filesystem::path& target,
                                                           const std::filesystem::path& fresh,
                                                           const std::filesystem::path& aside,
                                                           const Moves& moves, const HeldFolder& held) {
  if (!held.at(fresh)) return replaced(true);
  std::error_code ec;
  moves.exchange(target, fresh, ec);
  if (!ec) {
    if (held.at(target)) return fresh;
    // Something else took the hidden name just before the exchange: swapped straight back.
    std::error_code back;
    moves.exchange(target, fresh, back);
    // `restored` is true only when the second exchange succeeded.
    return replaced(!back);
  }
  // Refused: move the installed copy aside, then the new copy onto its name.
  moves.rename(target, aside, ec);
  // Nothing has moved yet, so the old copy is still in place.
  if (ec) return std::unexpected(SwapFailure{SwapFailure::aside, ec, true});
  std::error_code back;
  // The new copy's name was taken after the old one went aside, so the old copy is moved back.
  if (!held.at(fresh)) {
    moves.rename(aside, target, back);
    return replaced(!back);
  }
  moves.rename(fresh, target, ec);
  if (!ec && held.at(target)) return aside;
  // The rename worked but put a foreign object at `target`. It is taken out (a folder to `fresh`,
  // anything else unlinked) before the old copy returns.
  if (!ec) take_out(target, fresh);
  moves.rename(aside, target, back);
  if (!ec) return replaced(!back);
  // The old copy is restored only if renaming it back from `aside` succeeded.
  return std::unexpected(SwapFailure{SwapFailure::into_place, ec, !back});
}

std::expected<void, SwapFailure> place_held(const std::filesystem::path& target, const std::filesystem::path& fresh,
                                            const Moves& moves, const HeldFolder& held) {
  // Nothing stood at `target` before, so each failure leaves nothing to restore.
  if (!held.at(fresh)) return replaced(true);
  std::error_code ec;
  moves.rename(fresh, target, ec);
  if (ec) return std::unexpected(SwapFailure{SwapFailure::into_place, ec, true});
  if (held.at(target)) return {};
  take_out(target, fresh);
  return replaced(true);
}

// Returns true only when `to` now names the very folder that stood at `name`. A non-folder there
// is unlinked, and false is returned.
bool put_back(int dir, const std::filesystem::path& name, const std::filesystem::path& to) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return false;
  }
  if (::renameat2(dir, name.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Where the file system has no such flag, a plain rename onto the free name.
    if (errno != EINVAL || ::renameat(dir, name.c_str(), AT_FDCWD, to.c_str()) != 0) return false;
  }
  // folder_identity does not follow links, so a link put at `to` never matches.
  if (folder_identity(to) == identity_of(st)) return true;
  // Another thing took the name between the look and the move: it goes back, or away.
  struct stat moved {};
  if (::lstat(to.c_str(), &moved) != 0) return false;
  if (S_ISDIR(moved.st_mode))
    ::renameat2(AT_FDCWD, to.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  else
    ::unlink(to.c_str());
  return false;
}

}  // namespace platform::fs
