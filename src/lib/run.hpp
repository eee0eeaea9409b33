// The windowed role: the tray, the main window, the run events and the event loop.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell.hpp"
#include "zarn-updater/lib.hpp"

namespace lib {

// The page event sent to every web view when the Zarn ID session ends in this process.
inline constexpr const char* kSessionEndedEvent = "session-ended";

// Builds the configuration (on its own thread with an 8 MiB stack), the shell with its
// plug-ins, the command table and the setup callback, and runs the event loop. Never
// returns; failures of start-up are fatal stops.
[[noreturn]] void run();

// The kit's settings in this build.
zarn_updater::Config kit_config();

// The pieces run() hands to the shell (also driven by tests through the fake shell): the
// update plug-in, the kit (with `kit_services` in place of the real ones when given), the
// command table.
platform::shell::Builder app_builder(std::shared_ptr<zarn_updater::Services> kit_services = nullptr);
std::expected<void, std::string> setup(platform::shell::App& app, const std::vector<std::string>& args);
std::expected<void, std::string> install_tray(platform::shell::App& app);
void tray_menu_handler(platform::shell::App& app, const platform::shell::MenuEvent& ev);
void open_main_window(platform::shell::App& app);
void on_run_event(platform::shell::App& app, platform::shell::RunEvent& ev);

// The update plug-in: its settings from the configuration's "updater" section and the
// running version, registered as managed state for the kit.
platform::shell::Plugin updater_plugin();

}  // namespace lib
