#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/volume.hpp"

namespace platform::archive {
namespace {

// The compressed input is handed over in small blocks, so that between two looks at what the
// decompressor has produced it cannot produce more than about a thousand times one block.
constexpr std::size_t kReadBlock = 64 * 1024;
// How far the unpack may go between two looks at the free space and inodes.
constexpr std::uint64_t kSpaceLookEvery = kMiB;
constexpr std::uint64_t kInodeLookEvery = 256;
constexpr mode_t kKeptBits = 0755;  // no set-id or sticky bit, no group or other write

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string os_error(int e) { return std::strerror(e); }

Refusal refusal(Refusal::Kind kind, std::string text, std::string member = {}) {
  return Refusal{kind, std::move(text), std::move(member)};
}

enum class NameProblem { none, absolute, dotdot };

// The folder components and the leaf of a member name; empty and "." components dropped.
NameProblem split_name(std::string_view name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.starts_with('/')) return NameProblem::absolute;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return NameProblem::dotdot;
    parts.emplace_back(part);
  }
  return NameProblem::none;
}

using base::saturating_add;
using base::saturating_times;

// The archive's bytes, read for libarchive. A look at what the decompressor has produced so
// far (data it skipped included) comes before every read, and stops the reading past `limit`.
struct Source {
  int fd;
  std::uint64_t limit;
  bool over = false;
  std::vector<char> buffer = std::vector<char>(kReadBlock);

  std::uint64_t inflated(struct archive* a) const {
    return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a, 0), 0));
  }

  static la_ssize_t read(struct archive* a, void* data, const void** out) {
    auto* s = static_cast<Source*>(data);
    if (s->inflated(a) > s->limit) {
      s->over = true;
      archive_set_error(a, EFBIG, "the archive unpacks to more than its bound");
      return -1;
    }
    for (;;) {
      const ssize_t n = ::read(s->fd, s->buffer.data(), s->buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
      }
      *out = s->buffer.data();
      return n;
    }
  }
};

// A name as the archive stores it, or as UTF-8 where it cannot be given in the locale's form.
const char* text_of(struct archive_entry* e, const char* (*stored)(struct archive_entry*),
                    const char* (*utf8)(struct archive_entry*)) {
  const char* text = stored(e);
  return text ? text : utf8(e);
}

// A folder below another, never through a link: ELOOP or ENOTDIR when a link or a file is there.
int open_folder_at(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class Unpacker {
 public:
  Unpacker(int root, Source& source, const Bounds& bounds) : root_(root), source_(source), bounds_(bounds) {
    if (auto room = volume::room_of(root)) block_ = room->block;
  }

  // A failure of libarchive: past the bound when the reading was stopped for it.
  std::unexpected<Refusal> archive_failure(struct archive* a) const {
    if (source_.over) return too_large();
    return std::unexpected(refusal(Refusal::unreadable, archive_text(a)));
  }

  std::expected<void, Refusal> member(struct archive* a, struct archive_entry* e) {
    const char* raw = text_of(e, archive_entry_pathname, archive_entry_pathname_utf8);
    if (!raw || !*raw) return std::unexpected(refusal(Refusal::unreadable, "a member without a name"));
    const std::string shown = base::text::visible(raw);
    if (auto bad = outside(raw, parts_, shown, ": Member name"); !bad) return bad;

    const char* hard = text_of(e, archive_entry_hardlink, archive_entry_hardlink_utf8);
    const mode_t type = archive_entry_filetype(e);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)
        return std::unexpected(refusal(Refusal::special, shown + ": a device, FIFO or socket", shown));
      return std::unexpected(refusal(Refusal::unreadable, shown + ": a member of an unknown kind"));
    }
    if (parts_.empty()) {  // the folder itself ("./")
      if (!hard && type == AE_IFDIR) return count(0, 0, a);
      return std::unexpected(refusal(Refusal::write, shown + ": names the folder it is unpacked into"));
    }
    // Every other member costs an inode; a folder or a link a block as well, and a file or a
    // hard link what its data takes.
    if (auto c = count(hard || type == AE_IFREG ? 0 : block_, 1, a); !c) return c;
    const std::string leaf = parts_.back();
    auto parent = folder_of(parts_.size() - 1, shown);
    if (!parent) return std::unexpected(parent.error());
    const int at = *parent;
    const mode_t perm = static_cast<mode_t>(archive_entry_perm(e)) & kKeptBits;

    struct stat st {};
    const bool exists = ::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!hard && type == AE_IFDIR) {
      if (exists && !S_ISDIR(st.st_mode) && ::unlinkat(at, leaf.c_str(), 0) != 0) return write_error(shown, errno);
      if ((!exists || !S_ISDIR(st.st_mode)) && ::mkdirat(at, leaf.c_str(), 0700) != 0) return write_error(shown, errno);
      Fd dir(open_folder_at(at, leaf));
      if (dir.get() < 0 || ::fchmod(dir.get(), perm | 0700) != 0) return write_error(shown, errno);
      return {};
    }
    if (exists && S_ISDIR(st.st_mode))
      return std::unexpected(refusal(Refusal::write, shown + ": a folder stands where it goes"));
    if (exists && ::unlinkat(at, leaf.c_str(), 0) != 0) return write_error(shown, errno);

    if (hard) return hard_link(a, hard, at, leaf, shown);
    if (type == AE_IFLNK) {
      const char* target = text_of(e, archive_entry_symlink, archive_entry_symlink_utf8);
      if (::symlinkat(target ? target : "", at, leaf.c_str()) != 0) return write_error(shown, errno);
      return {};
    }
    return regular_file(a, e, at, leaf, perm, shown);
  }

 private:
  // A name that leaves the folder.
  static std::expected<void, Refusal> outside(std::string_view name, std::vector<std::string>& parts,
                                              const std::string& shown, std::string_view what) {
    switch (split_name(name, parts)) {
      case NameProblem::absolute:
        return std::unexpected(refusal(Refusal::outside, shown + std::string(what) + " is absolute"));
      case NameProblem::dotdot:
        return std::unexpected(refusal(Refusal::outside, shown + std::string(what) + " contains '..'"));
      case NameProblem::none:
        break;
    }
    return {};
  }

  static std::unexpected<Refusal> write_error(const std::string& shown, int e) {
    if (e == ELOOP || e == ENOTDIR)
      return std::unexpected(refusal(Refusal::write, shown + ": a link or a file stands in its path"));
    if (e == ENOSPC || e == EDQUOT)
      return std::unexpected(refusal(Refusal::no_room, shown + ": " + os_error(e), shown));
    return std::unexpected(refusal(Refusal::write, shown + ": " + os_error(e)));
  }

  std::unexpected<Refusal> too_large() const {
    return std::unexpected(refusal(Refusal::too_large, "unpacks to more than " + std::to_string(bounds_.ratio) +
                                                           " times its size"));
  }

  // Counts what members cost and applies the bounds: to that cost and to what the decompressor
  // has produced, and now and then to the room left on the volume.
  std::expected<void, Refusal> count(std::uint64_t bytes, std::uint64_t inodes, struct archive* a) {
    cost_ = saturating_add(cost_, bytes);
    members_ += inodes;
    if (cost_ > source_.limit || source_.inflated(a) > source_.limit) return too_large();
    if (cost_ < next_space_look_ && members_ < next_inode_look_) return {};
    next_space_look_ = saturating_add(cost_, kSpaceLookEvery);
    next_inode_look_ = members_ + kInodeLookEvery;
    const auto room = volume::room_of(root_);
    if (!room) return {};
    if (room->free_bytes < saturating_add(bounds_.reserve, bounds_.copy_alongside ? cost_ : 0))
      return std::unexpected(refusal(Refusal::no_room, bounds_.copy_alongside
                                                           ? "leaves too little free space for a copy of what it holds"
                                                           : "leaves too little free space"));
    if (room->free_inodes &&
        *room->free_inodes < saturating_add(room->inode_reserve, bounds_.copy_alongside ? members_ : 0))
      return std::unexpected(refusal(Refusal::no_inodes, bounds_.copy_alongside
                                                             ? "leaves too few free inodes for a copy of what it holds"
                                                             : "leaves too few free inodes"));
    return {};
  }

  // The folder holding the first n components of parts_, made where missing. The folders of
  // the last member stay open, so members of one folder do not walk the path again.
  std::expected<int, Refusal> folder_of(std::size_t n, const std::string& shown) {
    std::size_t common = 0;
    while (common < n && common < open_names_.size() && open_names_[common] == parts_[common]) ++common;
    open_names_.resize(common);
    open_.resize(common);
    for (std::size_t i = common; i < n; ++i) {
      const int at = i == 0 ? root_ : open_[i - 1].get();
      int fd = open_folder_at(at, parts_[i]);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, parts_[i].c_str(), 0755) != 0 && errno != EEXIST) return write_error(shown, errno);
        fd = open_folder_at(at, parts_[i]);
      }
      if (fd < 0) return write_error(shown, errno);
      open_.emplace_back(fd);
      open_names_.push_back(parts_[i]);
    }
    return n == 0 ? root_ : open_[n - 1].get();
  }

  std::expected<void, Refusal> hard_link(struct archive* a, const char* target, int at, const std::string& leaf,
                                         const std::string& shown) {
    std::vector<std::string> tparts;
    if (auto bad = outside(target, tparts, shown, ": hard link target"); !bad) return bad;
    if (tparts.empty())
      return std::unexpected(refusal(Refusal::outside, shown + ": hard link to the folder it is unpacked into"));
    Fd walked;
    int from = root_;
    for (std::size_t i = 0; i + 1 < tparts.size(); ++i) {
      Fd next(open_folder_at(from, tparts[i]));
      if (next.get() < 0) return write_error(shown, errno);
      walked = std::move(next);
      from = walked.get();
    }
    if (::linkat(from, tparts.back().c_str(), at, leaf.c_str(), 0) != 0) return write_error(shown, errno);
    // A copy may write the file once more for every name it has.
    struct stat st {};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return write_error(shown, errno);
    return count(S_ISREG(st.st_mode) ? volume::blocks_for(static_cast<std::uint64_t>(st.st_size), block_) : block_, 0, a);
  }

  std::expected<void, Refusal> regular_file(struct archive* a, struct archive_entry* e, int at, const std::string& leaf,
                                            mode_t perm, const std::string& shown) {
    Fd fd(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return write_error(shown, errno);
    std::uint64_t reached = 0;  // how far the data has reached in the file
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return archive_failure(a);
      if (offset < 0) return std::unexpected(refusal(Refusal::unreadable, shown + ": data at a negative offset"));
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      if (end > reached) {
        if (auto c = count(volume::blocks_for(end, block_) - volume::blocks_for(reached, block_), 0, a); !c) return c;
        reached = end;
      }
      const char* p = static_cast<const char*>(buf);
      off_t pos = static_cast<off_t>(offset);
      while (size > 0) {
        const ssize_t n = ::pwrite(fd.get(), p, size, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return write_error(shown, errno);
        p += n;
        pos += n;
        size -= static_cast<std::size_t>(n);
      }
    }
    // A sparse file may end in a hole.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > reached) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
      if (auto c = count(volume::blocks_for(size, block_) - volume::blocks_for(reached, block_), 0, a); !c) return c;
      if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return write_error(shown, errno);
    }
    if (::fchmod(fd.get(), perm) != 0) return write_error(shown, errno);
    if (archive_entry_mtime_is_set(e)) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      (void)::futimens(fd.get(), times);
    }
    if (::close(fd.release()) != 0) return write_error(shown, errno);
    return {};
  }

 public:
  static std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return base::text::visible(text && *text ? text : "the archive could not be read");
  }

 private:
  int root_;
  Source& source_;
  Bounds bounds_;
  std::uint64_t block_ = 4096;
  std::uint64_t cost_ = 0;
  std::uint64_t members_ = 0;
  std::uint64_t next_space_look_ = 0;
  std::uint64_t next_inode_look_ = 0;
  std::vector<std::string> parts_;
  std::vector<std::string> open_names_;  // the folders open_ holds, from the top
  std::vector<Fd> open_;
};

}  // namespace

std::expected<void, Refusal> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                           const Bounds& bounds) {
  // The archive is a download of the launcher's own.
  auto own = platform::fs::open_own(archive);
  if (!own) return std::unexpected(refusal(Refusal::unreadable, own.error()));
  const platform::fs::Fd in = std::move(own->fd);
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(refusal(Refusal::write, os_error(errno)));

  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return std::unexpected(refusal(Refusal::unreadable, "the archive reader could not be made"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  Source source{in.get(), std::max(saturating_times(own->size, bounds.ratio), bounds.floor)};
  if (archive_read_open(a.get(), &source, nullptr, &Source::read, nullptr) != ARCHIVE_OK)
    return std::unexpected(refusal(Refusal::unreadable, Unpacker::archive_text(a.get())));

  Unpacker unpacker(root.get(), source, bounds);
  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return unpacker.archive_failure(a.get());
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected(refusal(Refusal::unreadable, "the archive is not gzip-compressed"));
    if (auto done = unpacker.member(a.get(), entry); !done) return done;
  }
  return {};
}

}  // namespace platform::archive
