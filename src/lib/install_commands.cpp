/*
 * Turns the preflight, install, update, launch and address-opening operations into page command
 * replies. Each body calls one operation and hands back its result converted to JSON, or the
 * operation's error text unchanged. The install body also forwards progress as events while
 * install_slug runs.
 */
#include "lib/install_commands.hpp"

#include "base/text.hpp"
#include "catalog/load.hpp"
#include "install/deps.hpp"
#include "platform/open_url.hpp"
#include "install/preflight.hpp"
#include "lib/install_app.hpp"
#include "lib/update_launch.hpp"
#include "platform/paths.hpp"

namespace lib {

std::expected<nlohmann::ordered_json, std::string> preflight_cmd_body(const std::string& slug) {
  auto live = install::deps::load_live();
  auto found = catalog::find_entry(live.catalog.entries, slug);
  if (!found) return std::unexpected(found.error());
  // Only the entry's first Mac build is checked. An entry without one gets an error built from its
  // name passed through base::text::excerpt.
  if (const catalog::Target* target = catalog::first_mac_target(*found)) {
    auto p = install::preflight(*target, platform::mac_path("/Applications"));
    if (!p) return std::unexpected(p.error());
    return install::to_json(*p);
  }
  return std::unexpected(base::text::excerpt(found->name) + " has no build for this Mac");
}

std::expected<nlohmann::ordered_json, std::string> install_cmd_body(const std::string& slug, bool overwrite,
                                                                    const EmitEvent& emit) {
  auto r = install_slug(
      slug,
      [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        // Keys are set in alphabetical order. Because ordered_json keeps insertion order, the
        // event payload carries them in this order.
        nlohmann::ordered_json payload;
        payload["done"] = done;
        payload["phase"] = std::string(phase);
        payload["slug"] = slug;
        payload["total"] = total;
        // An exception from the sender is swallowed, so a failed event never aborts the install in
        // progress.
        try {
          if (emit) emit("install-progress", payload);
        } catch (...) {
        }
      },
      overwrite);
  if (!r) return std::unexpected(r.error());
  return install::to_json(*r);
}

std::expected<nlohmann::ordered_json, std::string> update_cmd_body(const std::string& slug, bool reinstall) {
  // The last argument is passed as false, which the header describes as running without dry run.
  auto r = update_slug(slug, reinstall, false);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

std::expected<nlohmann::ordered_json, std::string> launch_cmd_body(const std::string& slug, bool force) {
  auto r = launch_slug_checked(slug, force);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

std::expected<nlohmann::ordered_json, std::string> open_url_cmd_body(const std::string& url) {
  if (auto r = platform::open_url(url); !r) return std::unexpected(r.error());
  // Success carries no data, so the reply is JSON null.
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lib
