// The kit's pages over its own URL scheme.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "zarn-updater/lib.hpp"

namespace zarn_updater::ui {

// The address of a kit page: "zarnkit://localhost/settings.html".
std::string url(const Config& config, std::string_view page);

// Answers every request on the kit's scheme (main thread).
platform::shell::SchemeResponse protocol(platform::shell::App& app, const platform::shell::SchemeRequest& request);

}  // namespace zarn_updater::ui
