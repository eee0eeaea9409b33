/*
 * Runs update checks and installs for the kit. run_scheduler sleeps first, hooks main-window
 * focus, then passes every kPassPeriod seconds; each due check goes through spawn_check, which
 * claims Kit's atomic busy flag so only one check task runs at a time. check_task records the
 * check time, then chooses between error, up to date, already pending, snoozed, or a prompt whose
 * answer leads to install or a snooze. install reports progress to Kit's status, can open a
 * progress window, and either restarts or marks the version pending. ShellServices supplies
 * Services on top of App, turning dialog callbacks and main-loop posts into blocking calls.
 */
#include "zarn-updater/update.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>

#include "base/text.hpp"
#include "zarn-updater/ui.hpp"

namespace zarn_updater::update {

using platform::shell::App;
using updater::Update;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Clamps instead of wrapping: 2^64−1 becomes INT64_MAX.
std::int64_t as_signed(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v); }

// Example: now 1000 with a snooze of 86400 gives 87400; a sum past INT64_MAX gives INT64_MAX.
std::int64_t add_saturating(std::int64_t a, std::uint64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, as_signed(b), &out) ? kMax : out;
}

// A line may carry a server's text: its control characters are shown escaped.
void log_out(const std::string& line) {
  std::fprintf(stdout, "[zarn-updater] %s\n", base::text::visible(line).c_str());
  std::fflush(stdout);
}

void log_err(const std::string& line) {
  std::fprintf(stderr, "[zarn-updater] %s\n", base::text::visible(line).c_str());
  std::fflush(stderr);
}

// Stores false into `busy` when the task ends, however it ends.
struct BusyRelease {
  std::atomic<bool>& busy;
  // Runs when the task lambda leaves its scope, including after the catch, so a thrown check still
  // frees the next one.
  ~BusyRelease() { busy.store(false, std::memory_order_seq_cst); }
};

std::string installed_message(const std::string& app_name, const std::string& version) {
  return app_name + " " + version + " is installed. It will start the next time you open " + app_name + ".";
}

// Versions are stored and compared without a leading "v".
bool same_version(const std::optional<std::string>& stored, const std::string& version) {
  // An absent stored version never matches.
  return stored && updater::plain_version(*stored) == updater::plain_version(version);
}

void wait_for_next_launch(Kit& kit, const std::string& app_name, const std::string& version) {
  // The snooze is cleared so a later check for the same version takes the pending branch instead
  // of being snoozed.
  kit.update_prefs([&](prefs::Prefs& p) {
    p.pendingVersion = updater::plain_version(version);
    p.snoozedVersion.reset();
    p.snoozedUntil.reset();
  });
  kit.set_status("installed", installed_message(app_name, version), version);
}

void check_task(App& app, Kit& kit, bool interactive, bool notify) {
  Services& s = *kit.services;
  const std::string app_name = app.context().product_name;
  const std::string current = app.context().version;
  // Dialogs for results appear only when both flags are set; the "Settings" check route passes
  // notify false, so its results reach only the status.
  const bool tell = interactive && notify;

  kit.set_status("checking", "Checking for updates…", std::nullopt);
  auto found = s.check();
  // Recorded before the outcome is known, so a failed check also delays the next background check
  // by a full interval.
  kit.update_prefs([&](prefs::Prefs& p) { p.lastChecked = as_signed(s.now()); });

  if (!found) {
    const std::string m = failure_message(app_name + " could not check for updates", found.error());
    kit.set_status("error", m, std::nullopt);
    if (tell)
      alert(kit, "Update check failed", m);
    else
      log_err("background check failed: " + found.error());
    return;
  }
  // The check gave no error and no update.
  if (!*found) {
    const std::string m = "You're on the latest version (v" + current + ").";
    kit.set_status("current", m, std::nullopt);
    if (tell) alert(kit, "You're up to date", m);
    return;
  }

  const Update& u = **found;
  const std::string& v = u.version;
  const std::string a = app_name + " " + v + " is available. You're on " + current + ".";
  // Set before the pending test; a version already installed overwrites it with "installed" just
  // below.
  kit.set_status("available", a, v);
  const prefs::Prefs p = kit.prefs();
  if (same_version(p.pendingVersion, v)) {
    const std::string m = installed_message(app_name, v);
    kit.set_status("installed", m, v);
    if (tell)
      alert(kit, "Update ready", m);
    else
      log_out(v + " is already installed and waiting for the next launch — staying quiet");
    return;
  }
  // Interactive checks ignore the snooze and always prompt; background checks stay quiet until the
  // clock reaches snoozedUntil for that same version.
  if (!interactive && same_version(p.snoozedVersion, v) && p.snoozedUntil && as_signed(s.now()) < *p.snoozedUntil) {
    log_out(v + " is available but snoozed until the user's 24h \"Later\" expires — staying quiet");
    return;
  }
  log_out("prompt: " + a + " [Update now | On next launch | Later]");
  const auto answer = s.ask("Update available", a, {"Update now", "On next launch", "Later"});
  if (answer == "Update now") {
    install(app, kit, u, true);
  } else if (answer == "On next launch") {
    install(app, kit, u, false);
  } else {
    kit.update_prefs([&](prefs::Prefs& q) {
      q.snoozedVersion = v;
      q.snoozedUntil = add_saturating(as_signed(s.now()), kit.config.snooze);
    });
  }
}

class ShellServices final : public Services {
 public:
  explicit ShellServices(App& app) : app_(app) {}

  std::expected<std::optional<Update>, std::string> check() override {
    auto settings = app_.state<updater::Settings>();
    // Both plug-in calls look up the Settings state on each call and report its absence as an
    // error instead of throwing.
    if (!settings) return std::unexpected(std::string("the update plug-in is not set up"));
    return updater::check(*settings);
  }
  std::expected<void, std::string> download_and_install(const Update& u, const ChunkFn& on_chunk,
                                                        const std::function<void()>& on_done) override {
    auto settings = app_.state<updater::Settings>();
    if (!settings) return std::unexpected(std::string("the update plug-in is not set up"));
    return updater::download_and_install(*settings, u, on_chunk, on_done);
  }
  std::expected<void, std::string> restart() override {
    return updater::restart([this](int code) { app_.request_exit(code); });
  }
  void alert(const std::string& title, const std::string& message) override { (void)ask(title, message, {"OK"}); }
  std::optional<std::string> ask(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons) override {
    // Shared ownership keeps the promise alive inside the callback after this frame ends; get
    // blocks the calling thread until a button is pressed.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    app_.message_dialog({title, message, buttons}, [done](std::optional<std::string> pressed) {
      done->set_value(std::move(pressed));
    });
    return answer.get();
  }
  void on_main(const std::function<void()>& work) override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Work is captured by reference because this call waits for it to finish; when post fails the
    // work never runs and the call returns at once.
    if (!app_.post([&work, done] {
          work();
          done->set_value();
        }))
      return;
    finished.wait();
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  std::uint64_t now() override {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock before the epoch reads as 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  bool sleep(std::uint64_t seconds) override {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Always true, so with these services run_scheduler never returns.
    return true;
  }

 private:
  App& app_;
};

}  // namespace

std::string friendly_error(std::string_view error) {
  std::string lower(error);
  // Lowercases ASCII letters only, so the substring tests below ignore case.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr const char* kPieces[] = {"network", "fetch",  "connect", "dns",
                                            "timeout", "offline", "reach",  "resolve",
                                            "host",    "sending request", "error trying to", "release json"};
  // Any piece anywhere matches: "DNS lookup failed" or "Host not found" both give the connection
  // text.
  for (const char* piece : kPieces)
    if (lower.find(piece) != std::string::npos)
      return "Couldn't reach the update server — check your internet connection and try again.";
  if (error.empty()) return "Something went wrong. Please try again.";
  return std::string(error);
}

std::string failure_message(std::string_view what, std::string_view error) {
  std::string m = friendly_error(error);
  // The friendly text stands alone; only an error passed through unchanged gets `what` as a
  // prefix.
  if (error.empty() || m != error) return m;
  // Example: what "App could not check for updates" and error "bad signature" give "App could not
  // check for updates: bad signature.".
  m = std::string(what) + ": " + m;
  if (!m.ends_with('.') && !m.ends_with('!') && !m.ends_with('?') && !m.ends_with("…")) m += '.';
  return m;
}

std::int64_t since_last_check(std::uint64_t now, std::optional<std::int64_t> last_checked) {
  const std::int64_t n = as_signed(now);
  // A missing or future last check returns the whole of `now`: now 1000 and last 400 give 600, but
  // last 2000 gives 1000.
  if (!last_checked || *last_checked > n) return n;
  std::int64_t out = 0;
  // A very negative stored time that would overflow the difference gives INT64_MAX, so the check
  // is due.
  return __builtin_sub_overflow(n, *last_checked, &out) ? kMax : out;
}

bool background_check_due(const prefs::Prefs& p, std::uint64_t now, std::uint64_t interval, bool first_pass) {
  if (!p.autoCheck) return false;
  // The first pass skips the interval test but still respects autoCheck.
  return first_pass || since_last_check(now, p.lastChecked) >= as_signed(interval);
}

void alert(Kit& kit, const std::string& title, const std::string& message) { kit.services->alert(title, message); }

void spawn_check(App& app, bool interactive, bool notify) {
  auto kit = app.state<Kit>();
  // exchange returns the earlier value: true means a check already holds busy, so this request is
  // dropped.
  if (!kit || kit->busy.exchange(true, std::memory_order_seq_cst)) return;
  try {
    // The task holds the Kit shared_ptr, so Kit outlives the check even if the app's state lets go
    // of it.
    kit->services->spawn([a = &app, kit, interactive, notify] {
      BusyRelease release{kit->busy};
      try {
        check_task(*a, *kit, interactive, notify);
      } catch (const std::exception& e) {
        log_err(std::string("update check failed: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    // The task never started, so its BusyRelease will never run; busy is cleared here instead.
    kit->busy.store(false, std::memory_order_seq_cst);
    log_err(std::string("could not start the update check: ") + e.what());
  }
}

void install(App& app, Kit& kit, const Update& u, bool restart) {
  Services& s = *kit.services;
  const std::string app_name = app.context().product_name;
  const std::string& v = u.version;
  kit.set_status("downloading", "Downloading…", v);

  if (restart) {
    s.on_main([&] {
      // An already open progress window is reused; a failed url_scheme test or window creation
      // only skips the window, and the download goes on.
      if (app.has_window(kProgressWindow)) return;
      const std::string address = ui::url(kit.config, "progress.html");
      if (!url_scheme(address)) return;
      auto def = kit_window(kit.config, kProgressWindow, address, "Updating " + app_name, 420, 170);
      def.always_on_top = true;
      if (auto r = app.create_window(def); !r) {
        log_err("progress window failed: " + r.error());
        return;
      }
      (void)app.show(kProgressWindow);
      log_out("progress window open");
    });
  }

  // Each chunk goes to add_download with the total when known; the finish callback does nothing.
  auto done = s.download_and_install(
      u, [&kit](std::uint64_t chunk, std::optional<std::uint64_t> total) { kit.add_download(chunk, total); }, [] {});
  if (done && restart) {
    kit.set_status("installed", "Restarting…", v);
    auto r = s.restart();
    if (r) return;  // this process is ending
    // The new copy could not be started: the installed update waits for the next start.
    log_err("restart failed: " + r.error());
    wait_for_next_launch(kit, app_name, v);
    return;
  }
  if (done) {
    wait_for_next_launch(kit, app_name, v);
    return;
  }
  // Only a failed install closes the progress window; a successful restart ends the process with
  // it open.
  s.on_main([&] {
    if (!app.has_window(kProgressWindow)) return;
    (void)app.close(kProgressWindow);
    log_out("progress window closed");
  });
  const std::string m = failure_message(app_name + " was not updated", done.error());
  kit.set_status("error", m, v);
  alert(kit, "Update failed", m);
}

void run_scheduler(App& app, std::shared_ptr<Kit> kit) {
  Services& s = *kit->services;
  if (!s.sleep(kit->config.first_check_delay)) return;
  const std::string main_window = kit->config.main_window;
  const std::uint64_t interval = kit->config.check_interval;
  // The focus hook holds a weak reference, so the hook alone does not keep Kit alive.
  std::weak_ptr<Kit> weak = kit;
  s.on_main([&] {
    if (!app.has_window(main_window)) return;
    (void)app.on_focus_changed(main_window, [a = &app, weak, interval](bool focused) {
      auto k = weak.lock();
      if (!focused || !k) return;
      // Focus checks are never first passes, so they wait for the full interval since the last
      // check.
      if (background_check_due(k->prefs(), k->services->now(), interval, false)) spawn_check(*a, false, false);
    });
  });
  // Only the first loop pass checks regardless of the interval; each later pass follows
  // kPassPeriod seconds of sleep.
  for (bool first = true;; first = false) {
    if (background_check_due(kit->prefs(), s.now(), interval, first)) spawn_check(app, false, false);
    if (!s.sleep(kPassPeriod)) return;
  }
}

}  // namespace zarn_updater::update

namespace zarn_updater {
// The production Services; tests or other hosts can supply their own implementation through the
// same interface.
std::shared_ptr<Services> shell_services(platform::shell::App& app) {
  return std::make_shared<update::ShellServices>(app);
}
}  // namespace zarn_updater
