#include "lib/cli_install.hpp"

#include <algorithm>
#include <iostream>

#include "lib/cli.hpp"
#include "lib/install_app.hpp"
#include "lib/update_launch.hpp"

namespace zarn_library_app {

void print_progress(std::ostream& err, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (total > 0)
    err << phase << ": " << done << "/" << total << "\n";
  else
    err << phase << "\n";
  err.flush();
}

std::string pretty_json(const nlohmann::ordered_json& doc) {
  try {
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<int> cli_install_update_launch(const std::vector<std::string>& args) {
  if (auto slug = slug_after(args, "--install")) {
    auto r = install_slug(*slug,
                          [](std::string_view phase, std::uint64_t done, std::uint64_t total) {
                            print_progress(std::cerr, phase, done, total);
                          },
                          has_arg(args, "--force"));
    if (!r) {
      std::cerr << "install failed: " << r.error() << "\n";
      return 1;
    }
    std::cout << pretty_json(install::to_json(*r)) << "\n";
    return 0;
  }
  if (auto slug = slug_after(args, "--update")) {
    auto r = update_slug(*slug, has_arg(args, "--reinstall"), has_arg(args, "--dry-run"));
    if (!r) {
      std::cerr << "update failed: " << r.error() << "\n";
      return 1;
    }
    std::cout << pretty_json(to_json(*r)) << "\n";
    return 0;
  }
  if (auto slug = slug_after(args, "--launch")) {
    auto r = launch_slug_checked(*slug, has_arg(args, "--force"));
    if (!r) {
      std::cerr << "launch failed: " << r.error() << "\n";
      return 1;
    }
    std::cout << r->path << "\n";
    return 0;
  }
  return std::nullopt;
}

}  // namespace zarn_library_app
