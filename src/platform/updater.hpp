// The shell's update plug-in: the release manifest, a signed download and the bundle swap.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::updater {

struct Settings {                 // from the configuration's "updater" section
  std::vector<std::string> endpoints;
  std::string pubkey;             // Base64 of a minisign public-key file
  std::string current_version;    // "0.3.1"
  std::string target = "darwin-aarch64";
};

struct Update {
  std::string version, notes, pub_date, url, signature;
};

// No update (not newer) -> std::nullopt; an error -> a printable message.
std::expected<std::optional<Update>, std::string> check(const Settings& s);

// on_chunk(length, total-or-none) per received chunk; on_done once the download is complete;
// then verify and swap the bundle. Nothing on disk changes on any failure.
std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done);

// Starts the running bundle's executable again (same path, same arguments, detached) and then
// calls request_exit(0); returns an error when it cannot start it.
std::expected<void, std::string> restart(const std::function<void(int)>& request_exit);

}  // namespace platform::updater
