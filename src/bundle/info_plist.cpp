#include "bundle/info_plist.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "bundle/plist.hpp"

namespace bundle {

namespace {

// The bytes of the regular file open on fd (closed here), at most kMaxInfoPlist of them.
std::optional<std::string> read_plist_fd(int fd) {
  struct stat st {};
  bool failed = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlist;
  // One byte past the measured size tells a file that grew meanwhile.
  std::string bytes(failed ? 0 : static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (!failed && got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
    }
  }
  ::close(fd);
  if (failed || got == 0 || got == bytes.size()) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

constexpr int kNoFollow = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::optional<std::string> info_plist_bytes(const std::filesystem::path& app_path) {
  const std::filesystem::path file = app_path / "Contents" / "Info.plist";
  // Only a regular file of plausible size: a link to a device or a huge file is no bundle.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlist) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  return read_plist_fd(fd);
}

std::expected<std::optional<std::string>, std::string> own_info_plist_bytes(const std::filesystem::path& app) {
  const std::string name = base::text::visible(app.filename().native());
  // Each step looked at before it is opened, links not followed: opening a device may do
  // something, and O_NOFOLLOW alone does not tell a link from a file.
  struct stat st {};
  if (::lstat(app.c_str(), &st) != 0) return std::optional<std::string>();
  if (S_ISLNK(st.st_mode)) return std::unexpected(name + " is a link, not the app's own folder");
  const int app_fd = S_ISDIR(st.st_mode) ? ::open(app.c_str(), kNoFollow | O_DIRECTORY) : -1;
  if (app_fd < 0) return std::optional<std::string>();
  auto bytes = own_info_plist_bytes_at(app_fd, name);
  ::close(app_fd);
  return bytes;
}

std::expected<std::optional<std::string>, std::string> own_info_plist_bytes_at(int app, std::string_view shown) {
  const std::string name(shown);
  struct stat st {};
  const bool has_contents = ::fstatat(app, "Contents", &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int contents = has_contents && S_ISDIR(st.st_mode) ? ::openat(app, "Contents", kNoFollow | O_DIRECTORY) : -1;
  if (has_contents && S_ISLNK(st.st_mode)) return std::unexpected(name + "/Contents is a link, not a folder inside the app");
  if (contents < 0) return std::optional<std::string>();  // no Contents folder, or a file of that name
  const bool there = ::fstatat(contents, "Info.plist", &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = there && S_ISREG(st.st_mode) ? ::openat(contents, "Info.plist", kNoFollow) : -1;
  ::close(contents);
  if (!there) return std::optional<std::string>();
  if (S_ISLNK(st.st_mode)) return std::unexpected(name + "/Contents/Info.plist is a link, not a file inside the app");
  if (!S_ISREG(st.st_mode)) return std::unexpected(name + "/Contents/Info.plist is not a regular file");
  if (fd < 0) return std::optional<std::string>();
  return read_plist_fd(fd);
}

std::optional<std::string> info_string(std::string_view plist_bytes, std::string_view key) {
  const std::string_view keys[] = {key};
  auto values = read_top_strings(plist_bytes, keys);
  if (!values) return std::nullopt;
  return std::move(values->front());
}

std::optional<std::string> read_version(const std::filesystem::path& app) {
  const auto data = own_info_plist_bytes(app);
  if (!data || !*data) return std::nullopt;
  return info_string(**data, "CFBundleShortVersionString");
}

}  // namespace bundle
