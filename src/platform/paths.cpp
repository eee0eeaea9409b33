/*
 * Maps macOS-style paths onto this machine and finds the home, data and download folders the
 * launcher uses. Home resolution goes from HOME to the user database. data_home turns a failure
 * into a fatal stop, and cache_dir and download_dir build on it. check_own_folders and
 * make_own_folder share walk, which checks each folder from just below home down to the target
 * with refusal and creates missing ones when asked.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "zarn_config.hpp"

namespace platform {

namespace {
const char* mac_root() {
  const char* root = std::getenv("ZARN_MAC_ROOT");
  return (root && *root) ? root : nullptr;
}
}  // namespace

bool has_mac_root() { return mac_root() != nullptr; }

std::string mac_path(std::string_view macos_path) {
  const char* root = mac_root();
  // Only absolute paths are mapped, and trailing slashes of the root are dropped, so root
  // "/srv/mac/" and "/Applications" give "/srv/mac/Applications".
  if (!root || macos_path.empty() || macos_path.front() != '/') return std::string(macos_path);
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(macos_path);
  return out;
}

std::optional<std::filesystem::path> account_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small: it doubles from 4096 up to 1 MiB, after which the
    // error ends the search with nothing.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::expected<std::filesystem::path, std::string> own_home() {
  if (const char* home = std::getenv("HOME"); home && base::text::is_valid_utf8(home))
    return std::filesystem::path(home);
  if (auto account = account_home(); account && account->is_absolute() && base::text::is_valid_utf8(account->native()))
    return std::move(*account);
  return std::unexpected(std::string(
      "no home folder — HOME is not set or not valid UTF-8, and the user database gives this account no usable "
      "home folder"));
}

std::filesystem::path data_home() {
  auto home = own_home();
  if (!home) throw base::FatalStop(home.error());
  return std::move(*home);
}

std::filesystem::path cache_dir() {
  return data_home() / "Library" / "Application Support" / zarn_config::kIdentifier;
}

std::filesystem::path download_dir() { return data_home() / "Library" / "Caches" / zarn_config::kIdentifier; }

namespace {

// Why the folder at `p` may not be used, if it may not; `exists` tells whether anything stands
// there that the walk may go on below.
std::optional<std::string> refusal(const std::filesystem::path& p, bool& exists) {
  exists = false;
  struct stat st {};
  // When lstat fails nothing is refused and exists stays false, which walk reads as a missing
  // folder.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  const uid_t me = ::geteuid();
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me) return "the folder " + p.string() + " is a link made by another user — it is not used";
    // A link of this user's own is followed, and the checks below apply to its target; a dangling
    // link counts as missing.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  }
  // Only a directory lets the walk go on; a file owned by this user is not refused but leaves
  // exists false.
  exists = S_ISDIR(st.st_mode);
  if (st.st_uid != me) return "the folder " + p.string() + " belongs to another user — it is not used";
  if (exists && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the folder " + p.string() + " may be written by other users — it is not used";
  return std::nullopt;
}

// The folders from below `home` down to `dir`, or nothing when `dir` is not below `home`.
std::optional<std::vector<std::filesystem::path>> steps_below(const std::filesystem::path& home,
                                                              const std::filesystem::path& dir) {
  const std::filesystem::path rel = dir.lexically_relative(home);
  // Empty when no relative path can be formed, ".." when dir lies outside home, "." when dir is
  // home itself. E.g. home /h and dir /h/Library/Caches/X give /h/Library, /h/Library/Caches and
  // /h/Library/Caches/X.
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  std::vector<std::filesystem::path> steps;
  std::filesystem::path at = home;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    at /= part;
    steps.push_back(at);
  }
  return steps;
}

std::expected<void, std::string> walk(const std::filesystem::path& dir, bool create) {
  const std::filesystem::path home = data_home();
  const auto steps = steps_below(home, dir);
  if (!steps) {
    // Outside home no folder is checked; creation is left to fs::make_folders.
    if (!create) return {};
    return fs::make_folders(dir);
  }
  for (const auto& step : *steps) {
    // A folder this call has just made needs no check; its mode 0700 can only be narrowed further
    // by the umask.
    if (create && ::mkdir(step.c_str(), 0700) == 0) continue;
    if (create && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    bool exists = false;
    if (auto why = refusal(step, exists)) return std::unexpected(std::move(*why));
    if (!exists) {
      // When checking, a missing step means nothing below it exists, so the walk ends
      // successfully; when creating, a non-folder in the way fails with ENOTDIR's text.
      if (!create) return {};
      return std::unexpected(std::string(std::strerror(ENOTDIR)));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_own_folders() {
  for (const auto& dir : {cache_dir(), download_dir()})
    if (auto r = walk(dir, false); !r) return r;
  return {};
}

std::expected<void, std::string> make_own_folder(const std::filesystem::path& dir) { return walk(dir, true); }

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return account_home();
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(identifier);
}

std::optional<std::filesystem::path> app_log_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs" / std::string(identifier);
}

std::vector<std::string> opener() {
  if (has_mac_root()) return {mac_path("/usr/bin/open")};
  return {"/usr/bin/gio", "open"};
}

}  // namespace platform
