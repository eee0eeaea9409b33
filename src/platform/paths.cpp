#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"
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
  if (!root || macos_path.empty() || macos_path.front() != '/') return std::string(macos_path);
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(macos_path);
  return out;
}

std::filesystem::path data_home() {
  const char* home = std::getenv("HOME");
  if (!home || !base::text::is_valid_utf8(home)) return "/tmp";
  return std::filesystem::path(home);
}

std::filesystem::path cache_dir() {
  return data_home() / "Library" / "Application Support" / zarn_config::kIdentifier;
}

std::filesystem::path download_dir() { return data_home() / "Library" / "Caches" / zarn_config::kIdentifier; }

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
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
