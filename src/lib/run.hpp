// The windowed role: the tray, the main window, the run events and the event loop.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell.hpp"

namespace zarn_library_app {

// Builds the configuration (on its own thread with an 8 MiB stack), the shell with its
// plug-ins, the command table and the setup callback, and runs the event loop. Never
// returns; failures of start-up are fatal stops.
[[noreturn]] void run();

// The pieces run() hands to the shell (also driven by tests through the fake shell).
platform::shell::Builder app_builder();
std::expected<void, std::string> setup(platform::shell::App& app, const std::vector<std::string>& args);
std::expected<void, std::string> install_tray(platform::shell::App& app);
void tray_menu_handler(platform::shell::App& app, const platform::shell::MenuEvent& ev);
void open_main_window(platform::shell::App& app);
void on_run_event(platform::shell::App& app, platform::shell::RunEvent& ev);

// The settings the update plug-in is built from ("updater" in the configuration).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
platform::shell::Plugin updater_plugin();

}  // namespace zarn_library_app
