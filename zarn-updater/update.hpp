// The update schedule, the check task with its prompt, and the install.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "updater/updater.hpp"
#include "zarn-updater/lib.hpp"

namespace zarn_updater::update {

inline constexpr const char* kProgressWindow = "zarn-progress";
inline constexpr std::uint64_t kPassPeriod = 300;  // seconds between two scheduler passes

// Claims `busy` and starts the check task; dropped when a check runs already.
void spawn_check(platform::shell::App& app, bool interactive, bool notify);

// Downloads and installs a found update; the outcome goes to the status, the preferences
// and dialogs.
void install(platform::shell::App& app, Kit& kit, const updater::Update& update, bool restart);

// A free-standing information dialog with an OK button; returns once it is closed.
void alert(Kit& kit, const std::string& title, const std::string& message);

// The text shown for an error of the update plug-in.
std::string friendly_error(std::string_view error);

// What a failed check or install tells the user: the friendly text where there is one, else
// `what` (a sentence without its full stop, saying what did not happen) with the plug-in's
// own words after it as the detail.
std::string failure_message(std::string_view what, std::string_view error);

// Seconds from `last_checked` to `now`, saturating; a moment later than the clock counts as
// absent (0), so a clock set back does not stop the checks.
std::int64_t since_last_check(std::uint64_t now, std::optional<std::int64_t> last_checked);

// Whether a background check is due: automatic checks on, and the first pass or
// `interval` passed since the last check.
bool background_check_due(const prefs::Prefs& prefs, std::uint64_t now, std::uint64_t interval, bool first_pass);

// The scheduler: the first wait, the focus hook on the main window, then a pass every
// five minutes (returns only when the services' sleep says stop).
void run_scheduler(platform::shell::App& app, std::shared_ptr<Kit> kit);

}  // namespace zarn_updater::update
