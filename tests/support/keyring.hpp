// A private D-Bus session bus with an unlocked secret store (gnome-keyring) for one test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support.hpp"

namespace zt {

class Keyring {
 public:
  // The keyring's files live under `home`.
  explicit Keyring(const std::filesystem::path& home);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for programs that use this keyring.
  std::map<std::string, std::optional<std::string>> env() const;

  // An item's secret through secret-tool (none when there is no such item).
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;
  void store(const std::string& service, const std::string& account, const std::string& secret) const;

 private:
  std::filesystem::path home_;
  TempDir runtime_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
};

}  // namespace zt
