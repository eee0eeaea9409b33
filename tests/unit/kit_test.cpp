// The self-update kit on the fake shell: preferences file, setup, menu, schedule and the
// check task against a scripted update plug-in and dialogs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <mutex>

#include "lib/run.hpp"
#include "platform/shell/fake.hpp"
#include "support/kit_services.hpp"
#include "support/support.hpp"
#include "zarn-updater/lib.hpp"
#include "zarn-updater/menu.hpp"
#include "zarn-updater/update.hpp"

namespace zu = zarn_updater;
using platform::shell::FakeApp;
using platform::shell::MenuItem;
using updater::Update;
using zu::prefs::Prefs;

namespace {

// A fixed start time for the scripted clock; the rows compare lastChecked and snoozedUntil against
// it, e.g. snoozed_a_day expects kNow + 86400.
constexpr std::uint64_t kNow = 1'800'000'000;

// The plug-in, the dialogs and the clock, as a test scripts them.
class Scripted final : public zu::Services {
 public:
  // The default is a successful check that found nothing (an empty optional), not an error.
  std::expected<std::optional<Update>, std::string> found = std::optional<Update>{};
  // Fed to on_chunk in order before the install ends: a byte count and an optional total.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  // When this holds a value, on_done runs before download_and_install returns it; an error skips
  // on_done.
  std::expected<void, std::string> installed{};
  std::expected<void, std::string> restarted{};
  // nullopt stands for a dialog closed without a choice, as in the "dialog closed" row.
  std::optional<std::string> answer;
  std::vector<std::string> dialogs;  // "title|message"
  std::vector<std::string> buttons;  // of the last question
  // sleeps_left limits how many sleep() calls succeed; once it is used up, sleep returns false,
  // which the scheduler test relies on for run_scheduler to return.
  int installs = 0, restarts = 0, sleeps_left = 0;
  bool hold_tasks = false;
  // Tasks queued while hold_tasks is true; the test runs them itself.
  std::deque<std::function<void()>> held;
  std::uint64_t clock = kNow;
  std::vector<std::uint64_t> slept;
  // Only sleep() takes this lock, guarding sleeps_left, slept and clock there.
  std::mutex mutex;

  std::expected<std::optional<Update>, std::string> check() override { return found; }
  std::expected<void, std::string> download_and_install(const Update&, const zu::ChunkFn& on_chunk,
                                                        const std::function<void()>& on_done) override {
    ++installs;
    // Progress is reported before the outcome is known, so a failed install still sees every
    // chunk.
    for (auto [n, total] : chunks) on_chunk(n, total);
    if (installed) on_done();
    return installed;
  }
  std::expected<void, std::string> restart() override {
    ++restarts;
    return restarted;
  }
  void alert(const std::string& title, const std::string& message) override { dialogs.push_back(title + "|" + message); }
  std::optional<std::string> ask(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& b) override {
    dialogs.push_back(title + "|" + message);
    buttons = b;
    return answer;
  }
  // Running work on the caller's thread makes status changes made "on main" visible as soon as
  // spawn_check returns.
  void on_main(const std::function<void()>& work) override { work(); }
  void spawn(std::function<void()> task) override {
    if (hold_tasks)
      held.push_back(std::move(task));
    else
      task();
  }
  std::uint64_t now() override { return clock; }
  // Moves the fake clock on by the seconds slept, so each scheduler check stamps a later
  // lastChecked; a first sleep of 3 moves it to kNow + 3.
  bool sleep(std::uint64_t seconds) override {
    std::lock_guard lock(mutex);
    if (sleeps_left <= 0) return false;
    --sleeps_left;
    slept.push_back(seconds);
    clock += seconds;
    return true;
  }
};

// The product name and version appear in the expected texts, such as "(v0.3.1)" and the Quit item.
// The identifier names the folder of the preferences file in Kit::SetUp.
platform::shell::Context kit_context() {
  platform::shell::Context ctx;
  ctx.product_name = "Zarn Suite";
  ctx.version = "0.3.1";
  ctx.identifier = "studio.zarn.suite";
  return ctx;
}

// Each test gets a fresh temporary HOME, so the kit's preferences file from one test never leaks
// into another.
class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    // Where setup is expected to read and write the preferences, under HOME and the context
    // identifier.
    prefs_file = home.path() / "Library/Application Support/studio.zarn.suite/zarn-updater.json";
  }

  // The kit's plug-in set up on a fake shell, with the scripted services.
  std::unique_ptr<FakeApp> start(zu::Config config = lib::kit_config()) {
    platform::shell::Builder b;
    // The plug-in takes the current `services` pointer here, so a test that swaps in new services
    // must do it before start(), as CheckTaskBranches does for each row.
    b.plugin(zu::Builder(config).services(services).build());
    auto app = std::make_unique<FakeApp>(std::move(b), kit_context());
    // A failed start is recorded as a test failure with its error text, and the app is still
    // returned.
    auto r = app->start();
    EXPECT_TRUE(r) << r.error();
    return app;
  }
  // The Kit the plug-in registered as shell state; its prefs and status show what a check did.
  std::shared_ptr<zu::Kit> kit_of(FakeApp& app) { return app.state<zu::Kit>(); }

  zt::TempDir home;
  std::filesystem::path prefs_file;
  // Shared with the kit; replacing this pointer only affects apps started afterwards.
  std::shared_ptr<Scripted> services = std::make_shared<Scripted>();
};

// The exact text to_text writes for default Prefs: two-space indent, keys in this order, null for
// each unset optional and no final newline.
const char* kDefaultsFile =
    "{\n  \"autoCheck\": true,\n  \"appearance\": \"system\",\n  \"launchAtLogin\": false,\n"
    "  \"snoozedUntil\": null,\n  \"snoozedVersion\": null,\n  \"pendingVersion\": null,\n"
    "  \"lastChecked\": null\n}";

// Each case pairs a file text with the Prefs that parse must return, or nullopt when the whole
// text is refused. A wrong type, a null autoCheck, a repeated key, a fractional time, non-JSON or
// empty input refuse the file, while unknown keys are skipped and an unknown appearance word is
// kept.
TEST(KitPrefs, ReadsFilesByTheRules) {
  Prefs all;
  all.autoCheck = false;
  all.appearance = "dark";
  all.launchAtLogin = true;
  // A negative time must still survive to_text followed by parse.
  all.snoozedUntil = -5;
  all.snoozedVersion = "0.3.2";
  all.pendingVersion = "0.4.0";
  all.lastChecked = 1700000000;
  Prefs off;
  off.autoCheck = false;
  Prefs odd;
  odd.appearance = "sepia";
  struct Case {
    const char* name;
    std::string text;
    std::optional<Prefs> want;
  } cases[] = {
      {"defaults", kDefaultsFile, Prefs{}},
      {"every key set", zu::prefs::to_text(all), all},
      {"only autoCheck", R"({"autoCheck": false})", off},
      {"unknown key skipped", R"({"autoCheck": false, "theme": [1, 2]})", off},
      {"other appearance kept", R"({"appearance": "sepia"})", odd},
      {"nulls are absent", R"({"snoozedUntil": null, "lastChecked": null, "pendingVersion": null})", Prefs{}},
      {"autoCheck a text", R"({"autoCheck": "false", "appearance": "dark"})", std::nullopt},
      {"autoCheck null", R"({"autoCheck": null})", std::nullopt},
      {"key twice", R"({"autoCheck": false, "autoCheck": false})", std::nullopt},
      {"fraction for a time", R"({"lastChecked": 1.5})", std::nullopt},
      {"version a number", R"({"snoozedVersion": 3})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"cut file", "{\n  \"autoCheck\": false,\n  \"appear", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::prefs::parse(c.text), c.want) << c.name;

  EXPECT_EQ(zu::prefs::to_text(Prefs{}), kDefaultsFile);
  zt::TempDir dir;
  const auto bad = dir.path() / "bad.json";
  zt::write_file(bad, "{\"appearance\": \"\xff\"}");
  // load never fails: bytes that are not UTF-8 and a missing file both give default Prefs.
  EXPECT_EQ(zu::prefs::load(bad), Prefs{});  // not UTF-8
  EXPECT_EQ(zu::prefs::load(dir.path() / "missing.json"), Prefs{});
  // Only a regular file of at most 1 MiB is read, no link at its name followed; a FIFO does not
  // block.
  const std::string off_text = R"({"autoCheck": false})";
  const auto good = dir.path() / "good.json";
  zt::write_file(good, off_text);
  const auto link = dir.path() / "link.json";
  // The link is expected to load as defaults below, even though its target loads as `off`.
  std::filesystem::create_symlink(good, link);
  EXPECT_EQ(zu::prefs::load(good), off);
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto big = dir.path() / "big.json";
  // One byte over the limit: off_text is 20 bytes, so big holds 20 + (1048576 - 20 + 1) = 1048577
  // bytes, while limit holds exactly 1048576 and still loads.
  zt::write_file(big, off_text + std::string((1 << 20) - off_text.size() + 1, ' '));
  const auto limit = dir.path() / "limit.json";
  zt::write_file(limit, off_text + std::string((1 << 20) - off_text.size(), ' '));
  EXPECT_EQ(zu::prefs::load(limit), off);
  // A directory at the name also falls back to defaults.
  for (const auto& odd_file : {link, fifo, zero, big, dir.path()}) EXPECT_EQ(zu::prefs::load(odd_file), Prefs{}) << odd_file;
  // Saving makes the folders, replaces the file whole and leaves no temporary file.
  const auto deep = dir.path() / "a/b/zarn-updater.json";
  all.save(deep);
  // The second save must replace a file that already exists.
  all.save(deep);
  EXPECT_EQ(zt::read_file(deep), zu::prefs::to_text(all));
  // Exactly one entry, the saved file, so neither save left a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(deep.parent_path()), {}), 1);
}

TEST_F(Kit, SetupWritesTheFileClearsARunningPendingVersionAndAddsTheMenu) {
  {
    auto app = start();
    // With no file under HOME, setup writes the defaults text.
    EXPECT_EQ(zt::read_file(prefs_file), kDefaultsFile);
    ASSERT_TRUE(app->menu_bar);
    // The default application submenu: its about item, the kit's items, then Quit last.
    const auto& items = app->menu_bar->front().items;
    // Six items, in the order KitMenu checks: about, separator, the two kit items, separator,
    // Quit.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].id, "shell-about");
    EXPECT_TRUE(items[1].separator());
    EXPECT_EQ(items[5].id, "shell-quit");
    EXPECT_EQ(items[2].id, "zarn-check-for-updates");
    EXPECT_EQ(items[2].text, "Check for Updates…");
    EXPECT_EQ(items[3].id, "zarn-preferences");
    EXPECT_EQ(items[3].text, "Preferences…");
    EXPECT_EQ(items[3].accelerator, "CmdOrCtrl+,");
  }
  // A pendingVersion equal to the running 0.3.1, with or without a leading "v", is cleared at
  // setup and anything else is kept; the rewritten file matches to_text, so the unknown "extra"
  // key is dropped.
  for (const std::string pending : {"0.3.1", "v0.3.1", "0.3.2"}) {
    zt::write_file(prefs_file, R"({"pendingVersion": ")" + pending + R"(", "extra": 1})");
    auto app = start();
    auto p = kit_of(*app)->prefs();
    EXPECT_EQ(p.pendingVersion, pending.ends_with("0.3.1") ? std::nullopt : std::optional<std::string>(pending));
    EXPECT_EQ(zt::read_file(prefs_file), zu::prefs::to_text(p));
  }

  zu::Config no_menu = lib::kit_config();
  no_menu.install_menu = false;
  // With install_menu off, no menu bar is set at all, not even the shell's default.
  EXPECT_FALSE(start(no_menu)->menu_bar);

  platform::shell::Builder b;
  b.plugin(zu::Builder(lib::kit_config()).services(services).build());
  FakeApp failing(std::move(b), kit_context());
  // A menu the shell refuses fails the whole start, and the shell's text is carried into the
  // error.
  failing.fail_menu = "no menu here";
  auto r = failing.start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no menu here"), std::string::npos) << r.error();
}

TEST(KitMenu, ItemsGoAfterTheFirstEntryOrIntoTheirOwnSubmenu) {
  // Flattens a menu to compare: "-" for a separator, "[text]" for a submenu, otherwise the id.
  auto ids = [](const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.separator() ? "-" : i.submenu ? "[" + i.text + "]" : i.id);
    return out;
  };
  MenuItem app_menu{"", "App", "", {{"a", "A"}, {"b", "B"}}, true};
  auto m = zu::menu::with_kit_items({app_menu, MenuItem{"", "Edit", "", {}, true}}, "Zarn Suite");
  ASSERT_EQ(m.size(), 2u);
  // The kit's separator and two items go right after the first entry of the first submenu; "b"
  // follows them.
  EXPECT_EQ(ids(m[0].items), (std::vector<std::string>{"a", "-", "zarn-check-for-updates", "zarn-preferences", "b"}));

  // The shell's own default: the kit's items between its about item and its quit item, which
  // stays last.
  platform::shell::Builder plain;
  FakeApp shell(std::move(plain), kit_context());
  auto with_kit = zu::menu::with_kit_items(shell.default_menu(), "Zarn Suite");
  ASSERT_EQ(with_kit.size(), 1u);
  EXPECT_EQ(with_kit[0].text, "Zarn Suite");
  EXPECT_EQ(ids(with_kit[0].items), (std::vector<std::string>{"shell-about", "-", "zarn-check-for-updates",
                                                               "zarn-preferences", "-", "shell-quit"}));
  // The Quit text is built from the product name that is passed in.
  EXPECT_EQ(with_kit[0].items.back().text, "Quit Zarn Suite");

  // With no submenu to join (an empty menu, or one plain item), a new submenu named after the
  // product is appended holding only the two kit items, with no separator.
  for (auto start : {std::vector<MenuItem>{}, std::vector<MenuItem>{{"plain", "Plain"}}}) {
    auto n = zu::menu::with_kit_items(start, "Zarn Suite");
    ASSERT_EQ(n.size(), start.size() + 1);
    EXPECT_EQ(ids({n.back()}), std::vector<std::string>{"[Zarn Suite]"});
    EXPECT_EQ(ids(n.back().items), (std::vector<std::string>{"zarn-check-for-updates", "zarn-preferences"}));
  }
}

TEST_F(Kit, PreferencesOpensOneSettingsWindowOnTheKitScheme) {
  auto app = start();
  app->menu("zarn-preferences");
  // An id the kit does not own opens nothing and leaves the window state unchanged.
  app->menu("tray-open");  // not the kit's: ignored
  auto* w = app->window("zarn-settings");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->def.url, "zarnkit://localhost/settings.html");
  EXPECT_EQ(w->def.title, "Zarn Suite Settings");
  EXPECT_EQ(w->def.width, 720);
  EXPECT_EQ(w->def.height, 520);
  EXPECT_FALSE(w->def.resizable);
  EXPECT_FALSE(w->def.minimisable);
  // Navigation stays on the kit scheme: other schemes, the app's own scheme on the same host, file
  // URLs and a bare scheme word are all refused.
  EXPECT_TRUE(w->def.allow_navigation("zarnkit://localhost/progress.html"));
  for (const char* away : {"https://example.com/", "zarn://localhost/index.html", "file:///etc/passwd", "zarnkit"})
    EXPECT_FALSE(w->def.allow_navigation(away)) << away;
  (void)app->create_window({.label = "other"});
  (void)app->focus("other");
  // A second Preferences choice focuses the settings window that is already open instead of
  // opening a second one, so two windows remain.
  app->menu("zarn-preferences");
  EXPECT_EQ(app->webview_windows().size(), 2u);
  EXPECT_TRUE(app->window("zarn-settings")->focused);

  // The scheme is registered and answered.
  app->fail_window = "no display";
  (void)app->close("zarn-settings");
  // When the window cannot be made, the failure is only written to stderr with the kit's prefix.
  testing::internal::CaptureStderr();
  app->menu("zarn-preferences");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zarn-updater] could not open Preferences: no display\n");
}

// A failure in the plug-in's own words reaches the user after a sentence that says what did
// not happen; the friendly texts stand alone.
TEST(KitFailureMessage, SaysWhatHappenedThenTheDetail) {
  // failure_message joins the lead and the detail with ": " and ends with a period unless the
  // detail already ends in one or an ellipsis; a server problem or an empty detail gives the
  // friendly text alone, without the lead.
  const std::string server = "Couldn't reach the update server — check your internet connection and try again.";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"the update is signed with another key (key id BF48…, expected 3E93…)",
       "Zarn Suite was not updated: the update is signed with another key (key id BF48…, expected 3E93…)."},
      {"could not write the download: No space left on device.",
       "Zarn Suite was not updated: could not write the download: No space left on device."},
      {"the update's app is version 0.3.1, not the offered…", "Zarn Suite was not updated: the update's app is version 0.3.1, not the offered…"},
      {"could not fetch the update manifest: Connection refused", server},
      {"", "Something went wrong. Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::update::failure_message("Zarn Suite was not updated", c.in), c.out) << c.in;
}

TEST(KitFriendlyError, ServerProblemsEmptyAndOtherTexts) {
  // Request, lookup, refusal, timeout, host-resolution and invalid-JSON texts all become one
  // server sentence, and the match ignores case ("operation TIMEOUT"). Empty text gets a generic
  // sentence, and any other text passes through unchanged.
  const std::string server = "Couldn't reach the update server — check your internet connection and try again.";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"error sending request for url (https://x/latest.json)", server},
      {"failed to lookup address: DNS failure", server},
      {"Connection refused", server},
      {"operation TIMEOUT", server},
      {"Could not resolve host: example", server},
      {"the release JSON is not valid", server},
      {"", "Something went wrong. Please try again."},
      {"Signature Mismatch For The Archive", "Signature Mismatch For The Archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::update::friendly_error(c.in), c.out) << c.in;
}

TEST(KitSchedule, DueOnTheFirstPassThenAfterTheIntervalOnSignedTime) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // No earlier check, or one stamped in the future after the clock was set back, gives `now`
  // itself, so the check is due.
  EXPECT_EQ(zu::update::since_last_check(kNow, std::nullopt), static_cast<std::int64_t>(kNow));
  EXPECT_EQ(zu::update::since_last_check(kNow, kNow - 60), 60);
  EXPECT_EQ(zu::update::since_last_check(kNow, kNow + 60), static_cast<std::int64_t>(kNow));  // clock set back
  // kNow minus INT64_MIN does not fit in a signed 64-bit value, so the result saturates at kMax
  // instead of wrapping.
  EXPECT_EQ(zu::update::since_last_check(kNow, kMin), kMax);
  EXPECT_EQ(zu::update::since_last_check(std::numeric_limits<std::uint64_t>::max(), 0), kMax);

  Prefs p;
  p.lastChecked = kNow - 60;
  // The fourth argument marks the first pass, which is due whatever the interval says. Later
  // passes need the full 14400 s: 60 s is not enough, but exactly 14400 is.
  EXPECT_TRUE(zu::update::background_check_due(p, kNow, 14400, true));
  EXPECT_FALSE(zu::update::background_check_due(p, kNow, 14400, false));
  EXPECT_TRUE(zu::update::background_check_due(p, kNow - 60 + 14400, 14400, false));
  p.autoCheck = false;
  // With autoCheck off, not even the first pass checks.
  EXPECT_FALSE(zu::update::background_check_due(p, kNow, 14400, true));
}

TEST_F(Kit, SchedulerChecksAtStartThenEveryIntervalAndOnFocus) {
  Prefs recent;
  recent.lastChecked = kNow - 60;
  auto app = std::make_unique<FakeApp>(platform::shell::Builder{}, kit_context());
  // The kit is built by hand with a lastChecked only 60 s old, to show that the first pass checks
  // anyway.
  auto kit = std::make_shared<zu::Kit>(lib::kit_config(), prefs_file, recent, services);
  app->manage(kit);
  (void)app->create_window({.label = "main"});
  // Background checks find nothing; each one stamps lastChecked with the fake clock.
  services->sleeps_left = 1 + 14400 / 300 + 1;
  testing::internal::CaptureStdout();
  zu::update::run_scheduler(*app, kit);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(services->slept.empty());
  EXPECT_EQ(services->slept.front(), 3u);
  for (std::size_t i = 1; i < services->slept.size(); ++i) EXPECT_EQ(services->slept[i], 300u);
  // Pass 1 checked at 3 s whatever lastChecked said; the next check 14400 s later.
  EXPECT_EQ(kit->prefs().lastChecked, static_cast<std::int64_t>(kNow + 3 + 14400 / 300 * 300));
  EXPECT_EQ(kit->status().phase, "current");

  // The focus hook: only gaining the focus, only when due.
  const auto last = kit->prefs().lastChecked;
  // Gaining focus 60-odd seconds after a check is not due, so the stamp stays.
  app->focus_changed("main", true);
  EXPECT_EQ(kit->prefs().lastChecked, last);
  // Exactly one interval after the last check, so the next focus gain is due.
  services->clock = static_cast<std::uint64_t>(*last) + 14400;
  // Losing focus never checks, even when a check is due.
  app->focus_changed("main", false);
  EXPECT_EQ(kit->prefs().lastChecked, last);
  app->focus_changed("main", true);
  EXPECT_EQ(kit->prefs().lastChecked, static_cast<std::int64_t>(services->clock));

  kit->update_prefs([](Prefs& p) { p.autoCheck = false; });
  services->clock += 100000;
  app->focus_changed("main", true);
  EXPECT_EQ(kit->prefs().lastChecked, last.value() + 14400);
}

// One row: the check's outcome, what the user had, how the check started and what they
// answer; what the status, the dialogs, the log and the preferences then say.
struct Row {
  const char* name;
  // What the scripted check() returns for this row.
  std::expected<std::optional<Update>, std::string> found;
  // Passed to spawn_check. The rows show an interactive check prompting despite a snooze, and
  // notify deciding whether a check error, an up-to-date result or a waiting install is shown in a
  // dialog.
  bool interactive, notify;
  // Edits default Prefs written to the file before start; a row without it starts with no file.
  std::function<void(Prefs&)> before;
  std::optional<std::string> answer;
  // What download_and_install returns.
  std::expected<void, std::string> installed;
  // expected
  std::string phase, message;
  std::optional<std::string> version;
  std::vector<std::string> dialogs;
  std::string out, err;
  // Extra checks on the saved Prefs after the check.
  std::function<void(const Prefs&)> after{};
  // Expected numbers of download_and_install and restart calls.
  int installs = 0, restarts = 0;
};

// The offered update; only its version, one step above the context's 0.3.1, shapes the expected
// texts.
const Update kUpdate{"0.3.2", "notes", "2026-12-01T10:00:00Z", "https://x/u.tar.gz", "sig"};
const std::string kAvailable = "Zarn Suite 0.3.2 is available. You're on 0.3.1.";
const std::string kPrompt = "[zarn-updater] prompt: " + kAvailable + " [Update now | On next launch | Later]\n";
const std::string kReady = "Zarn Suite 0.3.2 is installed. It will start the next time you open Zarn Suite.";
const std::string kServer = "Couldn't reach the update server — check your internet connection and try again.";
const std::string kLatest = "You're on the latest version (v0.3.1).";

// A snooze of the offered version that still has an hour to run at kNow.
void snoozed_tomorrow(Prefs& p) {
  p.snoozedVersion = "0.3.2";
  p.snoozedUntil = kNow + 3600;
}
void not_snoozed(const Prefs& p) {
  EXPECT_FALSE(p.snoozedVersion);
  EXPECT_FALSE(p.snoozedUntil);
}
// Expected after "Later" or a closed prompt: a snooze of 86400 s from the check time and no
// pending version.
void snoozed_a_day(const Prefs& p) {
  EXPECT_EQ(p.snoozedVersion, "0.3.2");
  EXPECT_EQ(p.snoozedUntil, static_cast<std::int64_t>(kNow + 86400));
  EXPECT_FALSE(p.pendingVersion);
}

TEST_F(Kit, CheckTaskBranches) {
  const std::optional<Update> none;
  const std::optional<Update> some = kUpdate;
  const std::unexpected<std::string> offline("error sending request: connection refused");
  // "Later" and a closed prompt both snooze for a day. "On next launch" installs once without
  // restarting, records the version and drops the snooze. "Update now" installs, restarts and
  // leaves pendingVersion unset. A failed install ends in error with an "Update failed" dialog,
  // whatever notify says.
  const std::vector<Row> rows = {
      {"error from the menu", offline, true, true, {}, {}, {}, "error", kServer, {}, {"Update check failed|" + kServer}, "", ""},
      {"refused from the menu", std::unexpected<std::string>("the update manifest is not valid: no platforms"), true, true,
       {}, {}, {}, "error", "Zarn Suite could not check for updates: the update manifest is not valid: no platforms.", {},
       {"Update check failed|Zarn Suite could not check for updates: the update manifest is not valid: no platforms."}, "",
       ""},
      {"error in the background", offline, false, false, {}, {}, {}, "error", kServer, {}, {}, "",
       "[zarn-updater] background check failed: error sending request: connection refused\n"},
      {"error from Check now", std::unexpected<std::string>(""), true, false, {}, {}, {}, "error",
       "Something went wrong. Please try again.", {}, {}, "", "[zarn-updater] background check failed: \n"},
      {"current from the menu", none, true, true, {}, {}, {}, "current", kLatest, {}, {"You're up to date|" + kLatest}, "", ""},
      {"current from Check now", none, true, false, {}, {}, {}, "current", kLatest, {}, {}, "", ""},
      {"pending in the background", some, false, false, [](Prefs& p) { p.pendingVersion = "0.3.2"; }, {}, {},
       "installed", kReady, "0.3.2", {},
       "[zarn-updater] 0.3.2 is already installed and waiting for the next launch — staying quiet\n", ""},
      {"pending from the menu", some, true, true, [](Prefs& p) { p.pendingVersion = "0.3.2"; }, {}, {}, "installed",
       kReady, "0.3.2", {"Update ready|" + kReady}, "", ""},
      {"snoozed in the background", some, false, false, snoozed_tomorrow, {}, {}, "available", kAvailable, "0.3.2", {},
       "[zarn-updater] 0.3.2 is available but snoozed until the user's 24h \"Later\" expires — staying quiet\n", ""},
      {"snoozed but asked from the menu", some, true, true, snoozed_tomorrow, "Later", {}, "available", kAvailable,
       "0.3.2", {"Update available|" + kAvailable}, kPrompt, "", snoozed_a_day},
      {"snooze of another version", some, false, false,
       [](Prefs& p) {
         snoozed_tomorrow(p);
         // A snooze of another version does not silence 0.3.2, so even a background check prompts.
         p.snoozedVersion = "0.3.0";
       },
       std::nullopt, {}, "available", kAvailable, "0.3.2", {"Update available|" + kAvailable}, kPrompt, "", snoozed_a_day},
      {"snooze over", some, false, false,
       [](Prefs& p) {
         snoozed_tomorrow(p);
         // snoozedUntil equal to now counts as over, so the prompt comes back.
         p.snoozedUntil = kNow;
       },
       "Later", {}, "available", kAvailable, "0.3.2", {"Update available|" + kAvailable}, kPrompt, "", snoozed_a_day},
      {"dialog closed", some, false, false, {}, std::nullopt, {}, "available", kAvailable, "0.3.2",
       {"Update available|" + kAvailable}, kPrompt, "", snoozed_a_day},
      {"on next launch from the menu", some, true, true, snoozed_tomorrow, "On next launch", {}, "installed", kReady, "0.3.2",
       {"Update available|" + kAvailable}, kPrompt, "",
       [](const Prefs& p) {
         EXPECT_EQ(p.pendingVersion, "0.3.2");
         not_snoozed(p);
       },
       1, 0},
      {"update now", some, true, false, {}, "Update now", {}, "installed", "Restarting…", "0.3.2",
       {"Update available|" + kAvailable}, kPrompt + "[zarn-updater] progress window open\n", "",
       [](const Prefs& p) { EXPECT_FALSE(p.pendingVersion); }, 1, 1},
      {"update now fails", some, true, true, {}, "Update now", std::unexpected<std::string>("signature mismatch"), "error",
       "Zarn Suite was not updated: signature mismatch.", "0.3.2",
       {"Update available|" + kAvailable, "Update failed|Zarn Suite was not updated: signature mismatch."},
       kPrompt + "[zarn-updater] progress window open\n[zarn-updater] progress window closed\n", "",
       [](const Prefs& p) { EXPECT_FALSE(p.pendingVersion); }, 1, 0},
      {"on next launch fails offline", some, false, false, {}, "On next launch",
       std::unexpected<std::string>("connection reset"), "error", kServer, "0.3.2",
       {"Update available|" + kAvailable, "Update failed|" + kServer}, kPrompt, "",
       [](const Prefs& p) { EXPECT_FALSE(p.pendingVersion); }, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh services for each row, so the counters and dialogs start empty; this must come before
    // start(), which hands the pointer to the plug-in.
    services = std::make_shared<Scripted>();
    services->found = row.found;
    services->answer = row.answer;
    services->installed = row.installed;
    if (row.before) {
      Prefs p;
      row.before(p);
      // Setup reads this file, so it has to be written or removed before start().
      zt::write_file(prefs_file, zu::prefs::to_text(p));
    } else {
      std::filesystem::remove(prefs_file);
    }
    auto app = start();
    auto kit = kit_of(*app);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With the inline spawn and on_main, the whole check, including any install, runs before this
    // returns.
    zu::update::spawn_check(*app, row.interactive, row.notify);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    const auto st = kit->status();
    EXPECT_EQ(st.phase, row.phase);
    EXPECT_EQ(st.message, row.message);
    EXPECT_EQ(st.version, row.version);
    EXPECT_EQ(services->dialogs, row.dialogs);
    // The buttons are only checked when the first dialog was the update prompt.
    if (services->dialogs.size() && services->dialogs[0].starts_with("Update available")) {
      EXPECT_EQ(services->buttons, (std::vector<std::string>{"Update now", "On next launch", "Later"}));
    }
    EXPECT_EQ(services->installs, row.installs);
    EXPECT_EQ(services->restarts, row.restarts);
    const Prefs p = kit->prefs();
    // Every branch stamps lastChecked with the check time, errors included.
    EXPECT_EQ(p.lastChecked, static_cast<std::int64_t>(kNow));
    if (row.after) row.after(p);
    // The file on disk matches the in-memory Prefs after every branch.
    EXPECT_EQ(zt::read_file(prefs_file), zu::prefs::to_text(p));
    EXPECT_FALSE(kit->busy);
    // The progress window is still there only after a restart call; a failed install closes it, as
    // the "update now fails" log shows.
    const bool progress = row.restarts > 0;
    EXPECT_EQ(app->window("zarn-progress") != nullptr, progress);
  }
}

// A manifest version with a "v": stored without it, so the next start clears it, and a later
// check of the same version reports it installed.
TEST_F(Kit, VersionsWithAVAreStoredAndComparedWithoutIt) {
  Update v_update = kUpdate;
  v_update.version = "v0.3.2";
  services->found = std::optional<Update>(v_update);
  services->answer = "On next launch";
  auto app = start();
  auto kit = kit_of(*app);
  testing::internal::CaptureStdout();
  // The first check prompts, and "On next launch" stores the version without its "v".
  zu::update::spawn_check(*app, false, false);
  EXPECT_EQ(kit->prefs().pendingVersion, "0.3.2");
  zu::update::spawn_check(*app, false, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // find and rfind agree only when "prompt:" occurs at most once, so the second check did not ask
  // again.
  EXPECT_EQ(out.find("prompt:"), out.rfind("prompt:")) << out;
  // The log keeps the manifest's own spelling, "v" included.
  EXPECT_NE(out.find("v0.3.2 is already installed and waiting for the next launch"), std::string::npos) << out;
  EXPECT_EQ(kit->status().phase, "installed");
  // One install: the second check found the version already waiting and did not install again.
  EXPECT_EQ(services->installs, 1);

  // A snooze of "0.3.2" silences "v0.3.2" in the background.
  std::filesystem::remove(prefs_file);
  services = std::make_shared<Scripted>();
  services->found = std::optional<Update>(v_update);
  // A snooze with 100 s still to run at kNow.
  zt::write_file(prefs_file, R"({"snoozedVersion": "0.3.2", "snoozedUntil": )" + std::to_string(kNow + 100) + "}");
  app = start();
  testing::internal::CaptureStdout();
  zu::update::spawn_check(*app, false, false);
  testing::internal::GetCapturedStdout();
  // No dialog: the snooze of "0.3.2" matched "v0.3.2".
  EXPECT_TRUE(services->dialogs.empty());
}

TEST_F(Kit, InstallProgressWindowCountersAndAFailedRestart) {
  services->found = std::optional<Update>(kUpdate);
  services->answer = "Update now";
  services->chunks = {{100, std::nullopt}, {50, std::nullopt}};
  // The install succeeds, but the restart that follows fails.
  services->restarted = std::unexpected<std::string>("cannot start /x");
  auto app = start();
  auto kit = kit_of(*app);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  zu::update::spawn_check(*app, true, true);
  testing::internal::GetCapturedStdout();
  // The failed restart only shows up as this stderr line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zarn-updater] restart failed: cannot start /x\n");
  auto* w = app->window("zarn-progress");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->def.url, "zarnkit://localhost/progress.html");
  EXPECT_EQ(w->def.title, "Updating Zarn Suite");
  EXPECT_EQ(w->def.width, 420);
  EXPECT_EQ(w->def.height, 170);
  EXPECT_TRUE(w->def.always_on_top);
  EXPECT_FALSE(w->def.resizable || w->def.minimisable);
  // The update is on disk: it waits for the next start.
  EXPECT_EQ(kit->status().phase, "installed");
  EXPECT_EQ(kit->status().message, kReady);
  EXPECT_EQ(kit->prefs().pendingVersion, "0.3.2");

  // Counters grow during "downloading" and clear with any other phase.
  kit->set_status("downloading", "Downloading…", "0.3.2");
  kit->add_download(100, std::nullopt);
  kit->add_download(50, std::nullopt);
  EXPECT_EQ(kit->status().downloaded, 150u);
  EXPECT_EQ(kit->status().total, 0u);
  // A chunk that carries a total sets it; re-entering "downloading" keeps the counts, so 100 + 50
  // + 10 = 160 with total 1000.
  kit->add_download(10, 1000);
  kit->set_status("downloading", "Downloading…", "0.3.2");
  EXPECT_EQ(kit->status().downloaded, 160u);
  EXPECT_EQ(kit->status().total, 1000u);
  kit->set_status("error", "x", "0.3.2");
  EXPECT_EQ(kit->status().downloaded, 0u);
}

TEST_F(Kit, OneCheckAtATimeAndBusyReleasedHoweverTheTaskEnds) {
  auto app = start();
  auto kit = kit_of(*app);
  services->hold_tasks = true;
  // busy is set before the task runs, so it is already true while the task is still held.
  zu::update::spawn_check(*app, false, false);
  EXPECT_TRUE(kit->busy);
  // The menu's check finds the kit busy: no second task is queued and no dialog is shown.
  app->menu("zarn-check-for-updates");  // dropped without a word
  ASSERT_EQ(services->held.size(), 1u);
  // Taken out before it runs: left in `held`, the task would keep the kit that holds these
  // services alive in a cycle.
  auto task = std::move(services->held.front());
  services->held.pop_front();
  // The held check finds nothing with notify off, so no dialog appears; busy is released when it
  // ends.
  task();
  EXPECT_FALSE(kit->busy);
  EXPECT_TRUE(services->dialogs.empty());

  // A task that throws, and one that cannot start.
  services->hold_tasks = false;
  struct Boom final : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  // check() throws an exception that is not a std::system_error, and spawn can refuse to start the
  // task, as a thread that fails to start would.
  class NoThreads final : public zt::QuietKitServices {
   public:
    std::expected<std::optional<Update>, std::string> check() override { throw Boom(); }
    void spawn(std::function<void()> task) override {
      if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      task();
    }
    bool refuse = false;
  };
  for (bool refuse : {false, true}) {
    auto odd = std::make_shared<NoThreads>();
    odd->refuse = refuse;
    platform::shell::Builder b;
    b.plugin(zu::Builder(lib::kit_config()).services(odd).build());
    FakeApp other(std::move(b), kit_context());
    ASSERT_TRUE(other.start());
    testing::internal::CaptureStderr();
    zu::update::spawn_check(other, true, true);
    const std::string err = testing::internal::GetCapturedStderr();
    // A throwing check is logged as a failed check; a refused spawn is logged as a failed start.
    // busy is released in both cases.
    EXPECT_NE(err.find(refuse ? "[zarn-updater] could not start the update check: " : "[zarn-updater] update check failed: boom"),
              std::string::npos)
        << err;
    EXPECT_FALSE(other.state<zu::Kit>()->busy);
  }
}

}  // namespace

namespace {

TEST(KitShellServices, DialogsGoThroughTheShellAndEndWithTheLoop) {
  FakeApp app(platform::shell::Builder{}, kit_context());
  // Services backed by the shell: ask and alert become shell dialogs, answered in turn from
  // dialog_answers.
  auto services = zu::shell_services(app);
  app.dialog_answers = {std::string("On next launch"), std::nullopt};
  // Asked off the test thread because the answer arrives only once this thread pumps the shell's
  // loop with drain().
  auto asked = std::async(std::launch::async, [&] {
    return services->ask("Update available", "text", {"Update now", "On next launch", "Later"});
  });
  auto alerted = std::async(std::launch::async, [&] {
    // The alert waits for the question, so the two dialogs are recorded in that order.
    asked.wait();
    services->alert("Update failed", "m");
  });
  // The loop is pumped until the alert ends or 10 s pass, so a hang fails the test instead of
  // blocking it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alerted.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    app.drain();
  ASSERT_EQ(alerted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(asked.get(), "On next launch");
  ASSERT_EQ(app.dialogs.size(), 2u);
  EXPECT_EQ(app.dialogs[0].title, "Update available");
  EXPECT_EQ(app.dialogs[0].buttons, (std::vector<std::string>{"Update now", "On next launch", "Later"}));
  // An alert offers a single OK button.
  EXPECT_EQ(app.dialogs[1].buttons, std::vector<std::string>{"OK"});
  // No plug-in set up: a check fails with a sentence. After the loop: a cancel at once.
  EXPECT_FALSE(services->check());
  app.end_loop();
  // Once the loop has ended, ask cancels at once and on_main drops its work without running it.
  EXPECT_EQ(services->ask("t", "m", {"A"}), std::nullopt);
  bool ran = false;
  services->on_main([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
