// The kit's two application-menu items and their handler.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell.hpp"

namespace zarn_updater::menu {

inline constexpr const char* kCheckItem = "zarn-check-for-updates";
inline constexpr const char* kPreferencesItem = "zarn-preferences";
inline constexpr const char* kSettingsWindow = "zarn-settings";

// The default application menu with the two items added, set as the application's menu,
// and the handler registered; the shell's error when one of these fails.
std::expected<void, std::string> install(platform::shell::App& app);

// The default menu with the items after the application submenu's first entry, or in a new
// submenu titled with the product name.
std::vector<platform::shell::MenuItem> with_kit_items(std::vector<platform::shell::MenuItem> menu,
                                                      const std::string& product_name);

// Acts on the kit's own ids, ignores every other one.
void handle(platform::shell::App& app, const platform::shell::MenuEvent& ev);

// Brings the settings window forward, or opens it.
void open_settings(platform::shell::App& app);

}  // namespace zarn_updater::menu
