#include "bundle/info_plist.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/plist.hpp"

namespace bundle {

std::optional<std::string> info_plist_bytes(const std::filesystem::path& app_path) {
  const std::filesystem::path file = app_path / "Contents" / "Info.plist";
  // Only a regular file of plausible size: a link to a device or a huge file is no bundle.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlist) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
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

std::optional<std::string> read_version(const std::filesystem::path& app) {
  const auto data = info_plist_bytes(app);
  if (!data) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"CFBundleShortVersionString"};
  auto values = read_top_strings(*data, kKeys);
  if (!values) return std::nullopt;
  return std::move(values->front());
}

}  // namespace bundle
