/*
 * Reads and adjusts an app bundle's folder tree without letting the system follow links. walk and
 * survey measure a tree by path; members_at lists one through descriptors into a map keyed by
 * relative path, and first_difference compares two such maps, a source and its copy. settle gives
 * every member the caller's effective owner and group and trims its mode. resolve_inside follows a
 * path through the bundle one folder descriptor at a time, expanding relative links itself, to
 * tell whether it ends at a file inside. executable_path names the main executable from Info.plist
 * or from the bundle's name.
 */
#include "bundle/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "bundle/info_plist.hpp"
#include "platform/fs_tree.hpp"
#include "platform/volume.hpp"

namespace bundle {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kKeptBits = 0755;  // no set-id or sticky bit, no group or other write

// Folders, regular files and links are the only kinds accepted; devices, FIFOs and sockets fail
// survey and settle.
bool plain_kind(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode); }

std::string shown(const fs::path& p) { return base::text::visible(p.native()); }

// Calls `visit` with the folder and then every member below it, links not followed, each with
// its own metadata; stops at the first error of the walk or of `visit`.
std::expected<void, std::string> walk(const fs::path& folder,
                                      const std::function<std::expected<void, std::string>(const fs::path&,
                                                                                           const struct stat&)>& visit) {
  struct stat st {};
  // The folder itself is visited first, with lstat, so a link given as the folder is reported as a
  // link rather than entered.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(shown(folder) + ": " + std::strerror(errno));
  if (auto r = visit(folder, st); !r) return r;
  std::error_code ec;
  // With directory_options::none the iterator does not descend through links to folders, which
  // matches the lstat calls on each member.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(shown(it->path()) + ": " + std::strerror(errno));
    if (auto r = visit(it->path(), st); !r) return r;
  }
  // An iterator error ends the loop through `!ec` and is reported here, after any members already
  // visited.
  if (ec) return std::unexpected(shown(folder) + ": " + ec.message());
  return {};
}

}  // namespace

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a link to a folder gives false; an error
  // leaves a status that is not a folder, which also gives false.
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::expected<Survey, std::string> survey(const fs::path& folder, std::uint64_t block) {
  Survey out;
  auto walked = walk(folder, [&](const fs::path& p, const struct stat& st) -> std::expected<void, std::string> {
    if (!plain_kind(st.st_mode)) {
      out.special = p.lexically_relative(folder);
      return std::unexpected(std::string());  // no need to look further
    }
    // A regular file costs its size rounded up to whole blocks; a folder or link costs one block,
    // whatever its size.
    const std::uint64_t cost =
        S_ISREG(st.st_mode) ? platform::volume::blocks_for(static_cast<std::uint64_t>(st.st_size), block) : block;
    out.bytes = base::saturating_add(out.bytes, cost);
    ++out.members;
    return {};
  });
  if (!walked && !out.special) return std::unexpected(walked.error());
  return out;
}

namespace {

Member member_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return {Member::folder, 0};
  if (S_ISREG(st.st_mode)) return {Member::file, static_cast<std::uint64_t>(st.st_size)};
  if (S_ISLNK(st.st_mode)) return {Member::link, static_cast<std::uint64_t>(st.st_size)};
  return {Member::other, 0};
}

std::string kind_name(Member::Kind kind) {
  switch (kind) {
    case Member::folder: return "a folder";
    case Member::file: return "a file";
    case Member::link: return "a link";
    default: return "a device, FIFO or socket";
  }
}

}  // namespace

std::expected<Members, std::string> members_at(int folder) {
  Members out;
  struct Pending {
    platform::fs::Fd fd;
    std::string prefix;  // "" or "Contents/"
  };
  std::vector<Pending> todo;
  // The descriptor is duplicated so that closing the Fd below leaves the caller's own descriptor
  // open.
  const int top = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (top < 0) return std::unexpected(std::string(std::strerror(errno)));
  todo.push_back({platform::fs::Fd(top), ""});
  while (!todo.empty()) {
    Pending here = std::move(todo.back());
    todo.pop_back();
    auto names = platform::fs::names_in(here.fd.get());
    // For the top folder the prefix is empty, so the message starts with ": ".
    if (!names) return std::unexpected(here.prefix + ": " + names.error());
    for (const auto& name : *names) {
      const std::string rel = here.prefix + name;
      struct stat st {};
      if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(base::text::visible(rel) + ": " + std::strerror(errno));
      out[rel] = member_of(st);
      if (!S_ISDIR(st.st_mode)) continue;
      // O_NOFOLLOW makes the open fail if the name has been replaced by a link since fstatat.
      platform::fs::Fd sub(::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(base::text::visible(rel) + ": " + std::strerror(errno));
      todo.push_back({std::move(sub), rel + "/"});
    }
  }
  return out;
}

std::optional<std::string> first_difference(const Members& source, const Members& copy) {
  // Only entries of `source` are checked, so extra members in `copy` are not reported; folders
  // record size 0 and compare equal.
  for (const auto& [rel, want] : source) {
    const std::string shown = base::text::visible(rel);
    const auto got = copy.find(rel);
    if (got == copy.end()) return shown + " is missing";
    if (got->second.kind != want.kind) return shown + " is " + kind_name(got->second.kind) + ", not " + kind_name(want.kind);
    if (got->second.size != want.size)
      return shown + " holds " + std::to_string(got->second.size) + " bytes, not " + std::to_string(want.size);
  }
  return std::nullopt;
}

namespace {

// Settles the folder open on `fd` itself, then everything inside it.
std::expected<void, std::string> settle_folder(int fd, const struct stat& st, const std::string& shown, uid_t uid,
                                               gid_t gid) {
  // The owner is changed before the mode because the later fchmod masks whatever bits remain after
  // the change.
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
    return std::unexpected(shown + ": " + std::strerror(errno));
  const mode_t mode = st.st_mode & 07777;
  // A change of owner clears the set-id bits already; the mask settles the rest.
  if ((mode & ~kKeptBits) != 0 && ::fchmod(fd, mode & kKeptBits) != 0)
    return std::unexpected(shown + ": " + std::strerror(errno));
  auto names = platform::fs::names_in(fd);
  if (!names) return std::unexpected(shown + ": " + names.error());
  for (const auto& name : *names) {
    const std::string member = shown + "/" + base::text::visible(name);
    struct stat m {};
    if (::fstatat(fd, name.c_str(), &m, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(member + ": " + std::strerror(errno));
    if (!plain_kind(m.st_mode)) return std::unexpected(member + ": a device, FIFO or socket");
    if (S_ISDIR(m.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return std::unexpected(member + ": " + std::strerror(errno));
      struct stat held {};
      // The device and inode are compared with the fstatat result so that a folder swapped in
      // between the stat and the open is refused rather than settled.
      const bool same = ::fstat(sub, &held) == 0 && held.st_dev == m.st_dev && held.st_ino == m.st_ino;
      // Each nesting level recurses once and keeps one more descriptor open until its subtree is
      // done.
      auto settled = same ? settle_folder(sub, held, member, uid, gid)
                          : std::expected<void, std::string>(std::unexpected(member + ": changed while it was settled"));
      ::close(sub);
      if (!settled) return settled;
      continue;
    }
    if ((m.st_uid != uid || m.st_gid != gid) && ::fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(member + ": " + std::strerror(errno));
    // Links keep their mode; only their owner is changed, through AT_SYMLINK_NOFOLLOW.
    if (S_ISLNK(m.st_mode)) continue;
    const mode_t bits = m.st_mode & 07777;
    // Only bits outside 0755 lead to a call: 04775 becomes 0755 and 0666 becomes 0644, while 0644
    // is left alone.
    if ((bits & ~kKeptBits) != 0 && ::fchmodat(fd, name.c_str(), bits & kKeptBits, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(member + ": " + std::strerror(errno));
  }
  return {};
}

// A folder descriptor closed on leaving scope.
struct Fd {
  // Fd has the default copy, so resolve_inside holds each one through unique_ptr, and each
  // descriptor is then closed only once.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, std::string> settle(int folder, const std::string& shown) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::unexpected(shown + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + ": not a folder");
  // The effective user and group become the owner of every member.
  return settle_folder(folder, st, shown, ::geteuid(), ::getegid());
}

Inside resolve_inside(int app, std::string_view path) {
  constexpr int kMaxLinks = 40;
  std::deque<std::string> todo;
  const auto push_front = [&](std::string_view p) {
    std::vector<std::string> parts;
    // Splits on every slash and keeps empty parts: "a//b/" gives "a", "", "b", "". A link target's
    // parts go in front of what remains of the path.
    for (std::size_t at = 0; at <= p.size();) {
      const std::size_t slash = std::min(p.find('/', at), p.size());
      parts.emplace_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front(path);
  std::vector<std::unique_ptr<Fd>> entered;  // the real folders below the bundle, in order
  const auto here = [&] { return entered.empty() ? app : entered.back()->fd; };
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the bundle's top would leave it: "Contents/../.." enters Contents, leaves it,
      // then returns out.
      if (entered.empty()) return Inside::out;
      entered.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(here(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Inside::missing;
    if (S_ISLNK(st.st_mode)) {
      // More than 40 links on one path count as leaving the bundle, which also ends link loops.
      if (++links > kMaxLinks) return Inside::out;
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlinkat(here(), part.c_str(), target.data(), target.size());
      if (n <= 0) return Inside::missing;
      target.resize(static_cast<std::size_t>(n));
      // An absolute target is treated as outside; a relative one is read from the folder that
      // holds the link, which is here().
      if (target.front() == '/') return Inside::out;
      push_front(target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = std::make_unique<Fd>();
      sub->fd = ::openat(here(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub->fd < 0) return Inside::missing;
      entered.push_back(std::move(sub));
      continue;
    }
    // A file: the end of the path, or a name below it that is not there.
    while (!todo.empty() && (todo.front().empty() || todo.front() == ".")) todo.pop_front();
    if (!todo.empty()) return Inside::missing;
    return S_ISREG(st.st_mode) ? Inside::file : Inside::other;
  }
  // The path ended at a folder, or was empty.
  return Inside::other;
}

std::string executable_path(const std::optional<std::string>& info_plist, const std::string& app_name) {
  std::optional<std::string> name = info_plist ? info_string(*info_plist, "CFBundleExecutable") : std::nullopt;
  // An absent or empty CFBundleExecutable falls back to the bundle name without ".app": "Foo.app"
  // gives "Contents/MacOS/Foo".
  if (!name || name->empty()) name = app_name.ends_with(".app") ? app_name.substr(0, app_name.size() - 4) : app_name;
  return "Contents/MacOS/" + *name;
}

}  // namespace bundle
