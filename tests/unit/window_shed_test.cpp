// Start-up pieces, tray, run events, the busy guard and the menu-bar relaunch, on the
// fake shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "auth/session.hpp"
#include "lib/busy.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "platform/shell/fake.hpp"
#include "support/support.hpp"

namespace zl = lib;
using platform::shell::FakeApp;
using zl::ShedDecision;

namespace {

// The real relaunch would start this test binary again: never let it run here.
void refuse_relaunch() {
  // With this relauncher, any relaunch a test reaches fails with this sentence and no process
  // starts.
  zl::set_relauncher([]() -> std::expected<void, std::string> {
    return std::unexpected("no relaunch in unit tests");
  });
}

std::unique_ptr<FakeApp> make_app(platform::shell::Context ctx = *zl::build_context()) {
  // on_run_event is the run-event handler, so closing windows and exit requests pass through the
  // shed decision.
  return std::make_unique<FakeApp>(zl::app_builder(), std::move(ctx), zl::on_run_event);
}

// The guard posts to the handle in APP, which is set once per process: one app for all.
FakeApp& shared_app() {
  // Created once on first use and kept for the whole process, because APP can only be set once.
  static std::unique_ptr<FakeApp> app = [] {
    auto a = make_app();
    zl::APP.set(a.get());
    return a;
  }();
  return *app;
}

class Shed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relaunch is refused first: closing a leftover last window sends an exit request, which could
    // otherwise relaunch with the previous test's counter.
    refuse_relaunch();
    app = &shared_app();
    ASSERT_EQ(zl::APP.get(), app);
    for (const auto& l : app->webview_windows()) (void)app->close(l);
    app->drain();
    app->exit_code.reset();
    app->exit_requests.clear();
    app->on_state_lookup = nullptr;
    // SHED_PENDING is cleared so a decision left over from an earlier test cannot fire in this
    // one.
    zl::SHED_PENDING = false;
    relaunches = 0;
    zl::set_relauncher([this]() -> std::expected<void, std::string> {
      ++relaunches;
      return {};
    });
  }
  // The counting relauncher captures `this`, which goes away with the fixture, so the refusal is
  // put back.
  void TearDown() override { refuse_relaunch(); }

  FakeApp* app = nullptr;
  int relaunches = 0;
};

TEST_F(Shed, DecisionsInOrder) {
  zl::open_main_window(*app);
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::stay);
  EXPECT_FALSE(zl::SHED_PENDING);
  (void)app->close("main");  // the exit request runs maybe_shed: nothing busy, relaunch
  EXPECT_EQ(app->exit_requests_without_code, 1);
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(app->exit_requests, std::vector<int>{0});
  // A stale post after the relaunch changes nothing.
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::stay);
  EXPECT_EQ(relaunches, 1);
}

TEST_F(Shed, LastGuardReleasedRelaunchesUnlessAWindowCameBack) {
  auto first = std::make_unique<zl::BusyGuard>();
  auto second = std::make_unique<zl::BusyGuard>();
  // Two guards held make the decision busy, and it marks a shed as pending until the last guard
  // goes.
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::busy);
  EXPECT_TRUE(zl::SHED_PENDING);
  first.reset();
  app->drain();
  EXPECT_EQ(relaunches, 0);  // one guard still held
  second.reset();
  // Releasing the last guard posts exactly one task. Draining it performs the relaunch.
  EXPECT_EQ(app->drain(), 1u);
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(app->exit_requests, std::vector<int>{0});

  zl::set_relauncher([this]() -> std::expected<void, std::string> {
    ++relaunches;
    return {};
  });
  auto guard = std::make_unique<zl::BusyGuard>();
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::busy);
  // A window open again by the time the last guard goes cancels the pending shed, so relaunches
  // stays 1.
  zl::open_main_window(*app);  // reopened from the tray meanwhile
  guard.reset();
  app->drain();
  EXPECT_EQ(relaunches, 1);
  EXPECT_FALSE(zl::SHED_PENDING);
}

TEST_F(Shed, GuardReleasedDuringTheDecisionIsNotLost) {
  auto guard = std::make_unique<zl::BusyGuard>();
  // The kit lookup sits between the read of BUSY and the store of SHED_PENDING.
  app->on_state_lookup = [&] { guard.reset(); };
  // The decision still reads busy, yet the guard released inside it is seen and one relaunch
  // follows on drain.
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::busy);
  app->on_state_lookup = nullptr;
  EXPECT_EQ(zl::BUSY.load(), 0u);
  app->drain();
  EXPECT_EQ(relaunches, 1);
}

TEST_F(Shed, RelaunchFailureStaysResident) {
  zl::set_relauncher([]() -> std::expected<void, std::string> {
    return std::unexpected("the program file /opt/gone is no longer there");
  });
  testing::internal::CaptureStderr();
  // The decision is still relaunch, but the failure is logged, no exit is requested, and the
  // process stays.
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::relaunch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[window] menu-bar relaunch failed, staying resident: the program file /opt/gone is no longer there\n");
  EXPECT_TRUE(app->exit_requests.empty());
}

TEST(ShedKit, WaitsForTheKitWithOneWatcher) {
  refuse_relaunch();
  auto app = make_app();
  auto kit = std::make_shared<zarn_updater::Kit>(zarn_updater::Config{}, "", zarn_updater::prefs::Prefs{}, nullptr);
  // `busy` is set directly on the managed kit, so the decision sees kit work under way.
  kit->busy = true;
  app->manage(kit);
  int relaunches = 0;
  zl::set_relauncher([&]() -> std::expected<void, std::string> {
    ++relaunches;
    return {};
  });
  // A 20 ms poll lets the 100 ms waits below span several polls.
  zl::set_kit_poll_interval(std::chrono::milliseconds(20));
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::kit);
  EXPECT_TRUE(zl::UPDATER_POLL);
  EXPECT_EQ(zl::maybe_shed(*app), ShedDecision::kit);  // no second watcher
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app->drain();
  EXPECT_EQ(relaunches, 0);
  kit->busy = false;
  ASSERT_TRUE(app->drain_until([&] { return relaunches > 0; }, std::chrono::seconds(5)));
  EXPECT_FALSE(zl::UPDATER_POLL);
  // Waiting after the first relaunch shows that no second watcher fires another one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app->drain();
  EXPECT_EQ(relaunches, 1);
  refuse_relaunch();
  zl::set_kit_poll_interval(std::chrono::seconds(5));
}

TEST(Start, SetupPutsTheTrayInPlaceAndOpensTheWindowUnlessInBackground) {
  refuse_relaunch();
  auto app = make_app();
  ASSERT_TRUE(zl::setup(*app, {"/opt/zarn-library-app"}));
  ASSERT_TRUE(app->tray.has_value());
  EXPECT_EQ(app->tray->id, "main-tray");
  EXPECT_EQ(app->tray->tooltip, "Zarn Suite");
  // 7744 RGBA bytes, i.e. 1936 pixels.
  EXPECT_EQ(app->tray->icon.rgba.size(), 7744u);
  EXPECT_TRUE(app->tray->icon_is_template);
  ASSERT_EQ(app->tray->menu.size(), 3u);
  EXPECT_EQ(app->tray->menu[0].id, "tray-open");
  EXPECT_EQ(app->tray->menu[0].text, "Open Zarn Suite");
  EXPECT_TRUE(app->tray->menu[1].separator());
  EXPECT_EQ(app->tray->menu[2].text, "Quit Zarn Suite");
  auto* w = app->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->visible && w->focused);
  EXPECT_EQ(w->def.url, "zarn://localhost/index.html");
  EXPECT_EQ(w->def.width, 1120);
  EXPECT_EQ(w->def.height, 760);
  EXPECT_EQ(w->def.min_size, (std::pair{393, 520}));

  // "--background" counts anywhere in the arguments, even as the only one with no program path
  // before it.
  for (std::vector<std::string> args : {std::vector<std::string>{"/x", "--background"},
                                        {"/x", "--foo", "--background", "--bar"}, {"--background"}}) {
    auto bg = make_app();
    ASSERT_TRUE(zl::setup(*bg, args));
    EXPECT_TRUE(bg->webview_windows().empty());
    EXPECT_TRUE(bg->tray.has_value());
  }

  auto broken = make_app();
  broken->fail_tray = "no tray for you";
  auto r = zl::setup(*broken, {"/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray for you");
  EXPECT_TRUE(broken->webview_windows().empty());
}

TEST(Start, TrayAndRunEvents) {
  refuse_relaunch();
  auto app = make_app();
  ASSERT_TRUE(zl::setup(*app, {"/x", "--background"}));
  // Menu ids the app does not own are ignored and open nothing.
  app->menu("zarn-preferences");  // not ours
  EXPECT_TRUE(app->webview_windows().empty());
  app->menu("tray-open");
  ASSERT_NE(app->window("main"), nullptr);
  app->minimise("main");
  app->reopen();  // the Dock click: the same window, brought back
  EXPECT_EQ(app->webview_windows().size(), 1u);
  EXPECT_FALSE(app->window("main")->minimised);

  // An exit request that carries a code, here INT_MAX, is not prevented.
  platform::shell::RunEvent with_code{platform::shell::RunEventKind::ExitRequested, 2147483647, false};
  zl::on_run_event(*app, with_code);
  EXPECT_FALSE(with_code.prevent_exit);

  // Even with a busy guard held, Quit from the tray exits at once with 0.
  zl::BusyGuard busy;  // quitting does not wait for work
  app->menu("tray-quit");
  EXPECT_EQ(app->exit_requests, std::vector<int>{0});
}

// The end of the session, however it came, reaches every web view as an event of its own.
TEST(Start, TheEndOfTheSessionIsToldToThePages) {
  zt::TempDir home;  // the hub's own hook drops its cache under HOME
  // Whether HOME was unset is kept apart from its value, so the test restores exactly what was
  // there.
  const std::optional<std::string> saved = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  setenv("HOME", home.path().c_str(), 1);
  refuse_relaunch();
  auto app = make_app();
  ASSERT_TRUE(zl::setup(*app, {"/x"}));
  ASSERT_EQ(zl::APP.get(), app.get());
  // Ending the session posts one "session-ended" event to the only web view, "main", and drain
  // delivers it.
  auth::SessionGuard::ended();
  app->drain();
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].name, "session-ended");
  EXPECT_EQ(app->events[0].webviews, std::vector<std::string>{"main"});
  if (saved) setenv("HOME", saved->c_str(), 1);
  else unsetenv("HOME");
}

TEST(Start, MainWindowFailuresAndAbsence) {
  auto app = make_app();
  app->fail_window = "no display";
  testing::internal::CaptureStderr();
  zl::open_main_window(*app);
  // A window that fails to open is logged with the shell's reason and nothing else happens.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[window] could not create the main window: no display\n");

  auto ctx = *zl::build_context();
  // With no window definitions, both tray-open and open_main_window do nothing and print nothing.
  ctx.windows.clear();
  auto bare = make_app(std::move(ctx));
  testing::internal::CaptureStderr();
  bare->menu("tray-open");
  zl::open_main_window(*bare);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(bare->webview_windows().empty());
}

}  // namespace
