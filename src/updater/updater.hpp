// The shell's update plug-in: the release manifest, a signed download and the bundle swap.
// Its traffic alone honours the proxy environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"

namespace updater {

struct Settings {                 // from the configuration's "updater" section
  std::vector<std::string> endpoints;
  std::string pubkey;             // Base64 of a minisign public-key file
  std::string current_version;    // "0.3.1"
  std::string target = "darwin-aarch64";
  // Download bounds: a body past max_download (announced or sent), or less than min_rate bytes
  // per second on average over any rate_window from the first request, fails.
  std::uint64_t max_download = std::uint64_t{1} << 30;
  std::uint64_t min_rate = 1024;
  std::chrono::seconds rate_window{60};
};

struct Update {
  std::string version, notes, pub_date, url, signature;
};

// The version without its leading "v".
std::string plain_version(std::string_view version);

// No update (not newer) -> std::nullopt; an error -> a printable message.
std::expected<std::optional<Update>, std::string> check(const Settings& s);

// on_chunk(length, total-or-none) per received chunk; on_done once the download is complete;
// then verify, check that the unpacked bundle is the offered version and newer than the
// running one, and swap the bundle. Nothing on disk changes on any failure.
std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done);

// The running executable as it was named when the process started: its path inside the
// bundle, which names the new build's executable after a swap.
const std::filesystem::path& start_executable();

// At start: a bundle path left missing by a swap cut short gets its bundle back from a
// staging folder beside it, then stale staging folders are removed (one in use by a running
// download is left alone).
void tidy_at_start();

// At quit: removes the staging folders of downloads in progress, which then fail.
void discard_staging();

// Starts the running bundle's executable again (same path, same arguments, detached) and then
// calls request_exit(0); returns an error when it cannot start it.
std::expected<void, std::string> restart(const std::function<void(int)>& request_exit);

// The pieces above with the running executable given, for tests and tools.
namespace detail {

// The nearest ancestor of the executable's real path whose name ends in ".app".
std::expected<std::filesystem::path, std::string> bundle_of(const std::filesystem::path& executable);

std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u, const std::filesystem::path& executable,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done, const platform::fs::Moves& moves);

// The start-up tidying for the bundle of this executable.
void tidy(const std::filesystem::path& executable);

std::expected<void, std::string> restart(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args,
                                         const std::function<void(int)>& request_exit);

}  // namespace detail
}  // namespace updater
