// The shell's update plug-in: the release manifest, a signed download and the bundle swap.
// Its traffic alone honours the proxy environment variables.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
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

// The pieces above with the running executable given, for tests and tools.
namespace detail {

// Moves a path; the swap takes it as a parameter so a failing move can be shown.
using Mover = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::error_code& ec)>;

// The nearest ancestor of the executable's real path whose name ends in ".app".
std::expected<std::filesystem::path, std::string> bundle_of(const std::filesystem::path& executable);

std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u, const std::filesystem::path& executable,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done, const Mover& move);

std::expected<void, std::string> restart(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args,
                                         const std::function<void(int)>& request_exit);

}  // namespace detail
}  // namespace platform::updater
