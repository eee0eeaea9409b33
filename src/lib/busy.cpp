#include "lib/busy.hpp"

#include "platform/process.hpp"
#include "updater/updater.hpp"
#include "zarn-updater/lib.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace lib {

std::atomic<std::size_t> BUSY{0};
std::atomic<bool> SHED_PENDING{false};
std::atomic<bool> UPDATER_POLL{false};
AppCell APP;

namespace {

std::mutex g_hooks_mutex;
Relauncher g_relauncher;
std::atomic<long long> g_poll_ms{5000};
// Set once this process has started its copy: later posts find nothing to do.
std::atomic<bool> g_relaunched{false};

bool kit_busy(App& app) {
  // With no kit state registered the kit counts as idle.
  auto kit = app.state<zarn_updater::Kit>();
  return kit && kit->busy.load(std::memory_order_seq_cst);
}

void post_shed(App* app) {
  if (!app) return;
  (void)app->post([app] { maybe_shed(*app); });
}

void watch_kit(App* app) {
  while (kit_busy(*app))
    std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
  UPDATER_POLL.store(false, std::memory_order_seq_cst);
  post_shed(app);
}

// The executable by its path inside the bundle, as the process was started: after an update
// installed in place it names the new build's executable.
std::expected<std::string, std::string> executable_path() {
  const std::string path = updater::start_executable().native();
  if (path.empty()) return std::unexpected(std::string("the program file could not be found"));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("the program file " + path + " is no longer there");
  return path;
}

}  // namespace

BusyGuard::BusyGuard() { BUSY.fetch_add(1, std::memory_order_seq_cst); }

BusyGuard::~BusyGuard() {
  if (BUSY.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  if (SHED_PENDING.load(std::memory_order_seq_cst)) post_shed(APP.get());
}

std::expected<void, std::string> relaunch_background() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return platform::process::spawn_detached(*exe, {"--background"});
}

void set_relauncher(Relauncher r) {
  std::lock_guard lock(g_hooks_mutex);
  g_relauncher = std::move(r);
  g_relaunched.store(false);
}

void set_kit_poll_interval(std::chrono::milliseconds interval) { g_poll_ms.store(interval.count()); }

ShedDecision maybe_shed(App& app) {
  if (g_relaunched.load()) return ShedDecision::stay;
  const bool windows = !app.webview_windows().empty();
  const std::size_t busy = BUSY.load(std::memory_order_seq_cst);
  const bool kit = kit_busy(app);
  ShedDecision d = windows ? ShedDecision::stay
                   : busy > 0 ? ShedDecision::busy
                   : kit      ? ShedDecision::kit
                              : ShedDecision::relaunch;
  SHED_PENDING.store(d == ShedDecision::busy, std::memory_order_seq_cst);
  switch (d) {
    case ShedDecision::stay:
      return d;
    case ShedDecision::busy:
      // A guard released between the read above and the store saw no pending relaunch;
      // look again so that its decision is not lost.
      if (BUSY.load(std::memory_order_seq_cst) == 0) post_shed(&app);
      return d;
    case ShedDecision::kit:
      if (UPDATER_POLL.exchange(true, std::memory_order_seq_cst)) return d;
      try {
        std::thread([a = &app] { watch_kit(a); }).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn the updater watcher thread: %s\n", e.what());
        std::exit(101);
      }
      return d;
    case ShedDecision::relaunch:
      break;
  }
  Relauncher hook;
  {
    std::lock_guard lock(g_hooks_mutex);
    hook = g_relauncher;
  }
  auto started = hook ? hook() : relaunch_background();
  if (!started) {
    std::fprintf(stderr, "[window] menu-bar relaunch failed, staying resident: %s\n",
                 started.error().c_str());
    return d;
  }
  g_relaunched.store(true);
  app.request_exit(0);
  return d;
}

}  // namespace lib
