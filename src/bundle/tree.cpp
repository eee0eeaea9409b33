#include "bundle/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "platform/volume.hpp"

namespace bundle {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kKeptBits = 0755;  // no set-id or sticky bit, no group or other write

bool plain_kind(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode); }

std::string shown(const fs::path& p) { return base::text::visible(p.native()); }

// Calls `visit` with the folder and then every member below it, links not followed, each with
// its own metadata; stops at the first error of the walk or of `visit`.
std::expected<void, std::string> walk(const fs::path& folder,
                                      const std::function<std::expected<void, std::string>(const fs::path&,
                                                                                           const struct stat&)>& visit) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(shown(folder) + ": " + std::strerror(errno));
  if (auto r = visit(folder, st); !r) return r;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(shown(it->path()) + ": " + std::strerror(errno));
    if (auto r = visit(it->path(), st); !r) return r;
  }
  if (ec) return std::unexpected(shown(folder) + ": " + ec.message());
  return {};
}

}  // namespace

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::expected<Survey, std::string> survey(const fs::path& folder, std::uint64_t block) {
  Survey out;
  auto walked = walk(folder, [&](const fs::path& p, const struct stat& st) -> std::expected<void, std::string> {
    if (!plain_kind(st.st_mode)) {
      out.special = p.lexically_relative(folder);
      return std::unexpected(std::string());  // no need to look further
    }
    const std::uint64_t cost =
        S_ISREG(st.st_mode) ? platform::volume::blocks_for(static_cast<std::uint64_t>(st.st_size), block) : block;
    out.bytes = base::saturating_add(out.bytes, cost);
    ++out.members;
    return {};
  });
  if (!walked && !out.special) return std::unexpected(walked.error());
  return out;
}

std::expected<void, std::string> settle(const fs::path& folder) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  return walk(folder, [&](const fs::path& p, const struct stat& st) -> std::expected<void, std::string> {
    if (!plain_kind(st.st_mode)) return std::unexpected(shown(p) + ": a device, FIFO or socket");
    if ((st.st_uid != uid || st.st_gid != gid) && ::lchown(p.c_str(), uid, gid) != 0)
      return std::unexpected(shown(p) + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return {};
    const mode_t mode = st.st_mode & 07777;
    // A change of owner clears the set-id bits already; the mask settles the rest.
    if ((mode & ~kKeptBits) != 0 && ::fchmodat(AT_FDCWD, p.c_str(), mode & kKeptBits, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(shown(p) + ": " + std::strerror(errno));
    return {};
  });
}

}  // namespace bundle
