/*
 * Update functions for a build without the update plug-in: check, download_and_install and restart
 * each fail at once with the same message and never call the callbacks passed to them.
 */
#include "platform/updater.hpp"

namespace platform::updater {

std::expected<std::optional<Update>, std::string> check(const Settings&) {
  return std::unexpected(std::string("the update plug-in is not built in"));
}

std::expected<void, std::string> download_and_install(
    const Settings&, const Update&, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>&,
    const std::function<void()>&) {
  return std::unexpected(std::string("the update plug-in is not built in"));
}

std::expected<void, std::string> restart(const std::function<void(int)>&) {
  return std::unexpected(std::string("the update plug-in is not built in"));
}

}  // namespace platform::updater
