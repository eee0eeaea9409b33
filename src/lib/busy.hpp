// The busy guard and the relaunch into the menu bar when the last window has closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/shell/shell.hpp"

namespace lib {

using platform::shell::App;

// Set-once cell for the application handle (acquire on read, the first value stays).
class AppCell {
 public:
  bool set(App* app) {
    App* expected = nullptr;
    return cell_.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
  }
  App* get() const { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<App*> cell_{nullptr};
};

extern std::atomic<std::size_t> BUSY;
extern std::atomic<bool> SHED_PENDING;
extern std::atomic<bool> UPDATER_POLL;
extern AppCell APP;

// Work that must not be cut off by the relaunch holds one of these.
class BusyGuard {
 public:
  BusyGuard();
  ~BusyGuard();
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

enum class ShedDecision { stay, busy, kit, relaunch };

// Decides, on the main thread, whether the process stays, waits or starts its copy in the
// menu bar and exits. Returns the decision taken.
ShedDecision maybe_shed(App& app);

// Starts this executable (its real path) with exactly "--background", standard input on
// the null device, without waiting. Tests may replace it.
using Relauncher = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> relaunch_background();
void set_relauncher(Relauncher r);  // empty: the real one

// How long the watcher sleeps between looks at the kit (5 s; tests shorten it).
void set_kit_poll_interval(std::chrono::milliseconds interval);

}  // namespace lib
