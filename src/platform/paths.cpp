#include "platform/paths.hpp"

#include <cstdlib>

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

std::vector<std::string> opener() {
  if (has_mac_root()) return {mac_path("/usr/bin/open")};
  return {"/usr/bin/gio", "open"};
}

}  // namespace platform
