// The kit's scheme against the fake shell: refusals, every route, the state and diagnostics,
// the decoding rules and the preference actions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/shell/fake.hpp"
#include "support/mac_world.hpp"
#include "zarn-updater/lib.hpp"
#include "zarn-updater/ui.hpp"

namespace fs = std::filesystem;
namespace ui = zarn_updater::ui;
using platform::shell::FakeApp;
using platform::shell::Theme;
using zarn_updater::Kit;

namespace {

// Services that only count the check tasks started; nothing runs them.
class Quiet : public zarn_updater::Services {
 public:
  int spawned = 0;
  // check always reports no update, so a check task would find nothing to install even if one ran.
  std::expected<std::optional<updater::Update>, std::string> check() override { return std::nullopt; }
  std::expected<void, std::string> download_and_install(const updater::Update&, const zarn_updater::ChunkFn&,
                                                        const std::function<void()>&) override {
    return {};
  }
  // restart always fails with a fixed message.
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("no restart here")); }
  void alert(const std::string&, const std::string&) override {}
  std::optional<std::string> ask(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  // on_main runs the work at once on the calling thread, so main-loop work requested by the kit
  // finishes inside the same call.
  void on_main(const std::function<void()>& work) override { work(); }
  // The task is counted and dropped, never run; ActionRoutes reads the count to show that a second
  // check request starts nothing new.
  void spawn(std::function<void()>) override { ++spawned; }
  // now returns the same fixed value on every call.
  std::uint64_t now() override { return 1780000000; }
  // sleep returns false at once without waiting.
  bool sleep(std::uint64_t) override { return false; }
};

// with_updater=false leaves plugins at their default so a test can install its own updater config.
// Otherwise the first endpoint in the list is the one the state and diagnostics report.
platform::shell::Context context(bool with_updater = true) {
  platform::shell::Context c;
  c.product_name = "Zarn Suite";
  c.version = "0.3.1";
  c.identifier = "studio.zarn.suite";
  if (with_updater)
    c.plugins = {{"updater", {{"endpoints", {"https://storage.example/latest.json", "https://b.example"}}}}};
  return c;
}

// Every test window loads the same kit URL; only the label differs, and the label decides whether
// the scheme serves that window.
platform::shell::WindowDef window(std::string label) {
  platform::shell::WindowDef d;
  d.label = std::move(label);
  d.url = "zarnkit://localhost/settings.html";
  return d;
}

// A fake application with the kit registered, a Mac root and a home folder of its own.
class KitScheme : public ::testing::Test {
 protected:
  // world supplies the Mac root and home folder, and world.calls lists the arguments each recorded
  // program such as launchctl or open was run with.
  zt::MacWorld world;
  // Shared so the test can read the spawn count while the kit holds the same object.
  std::shared_ptr<Quiet> services = std::make_shared<Quiet>();
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<Kit> kit;

  // The environment is set before make so it is already in place for the app and kit that make
  // builds.
  void SetUp() override {
    ::setenv("ZARN_MAC_ROOT", world.root().c_str(), 1);
    ::setenv("HOME", world.home().c_str(), 1);
    make(context());
  }
  void TearDown() override {
    // ZARN_TEST_LAUNCHCTL_EXIT is only set by LaunchAtLoginTellsTheTruth; unsetting it here keeps
    // a failing launchctl from leaking into later tests.
    for (const char* v : {"ZARN_MAC_ROOT", "HOME", "ZARN_TEST_LAUNCHCTL_EXIT"}) ::unsetenv(v);
  }
  // Replaces the app and kit together, which lets EndpointAndDiagnostics try several plugin
  // configs in one test. The kit gets the prefs file under the test home, default prefs and the
  // shared services. A main window and a zarn-settings window are then opened, and later tests
  // expect both.
  void make(platform::shell::Context c) {
    app = std::make_unique<FakeApp>(platform::shell::Builder{}, std::move(c));
    kit = std::make_shared<Kit>(zarn_updater::Config{}, prefs_file(), zarn_updater::prefs::Prefs::defaults(), services);
    app->manage(kit);
    ASSERT_TRUE(app->create_window(window("main")));
    ASSERT_TRUE(app->create_window(window("zarn-settings")));
  }
  // Built from the test home and the context identifier; tests compare it with the diagnostics
  // text and load saved prefs from it.
  fs::path prefs_file() const { return world.home() / "Library/Application Support/studio.zarn.suite/zarn-updater.json"; }
  // Sends one request through ui::protocol, by default as the zarn-settings window with GET, which
  // is a combination the scheme serves.
  platform::shell::SchemeResponse get(const std::string& uri, const std::string& from = "zarn-settings",
                                      const std::string& method = "GET") {
    return ui::protocol(*app, {method, uri, from});
  }
  // Returns the value of the first header with that name, or "(none)" when there is none.
  std::string header(const platform::shell::SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "(none)";
  }
};

}  // namespace

// Only refusals of windows that are not the kit's own write a line to stderr. Wrong host, port or
// method from a kit window is refused silently. Every refusal is 403 with body "forbidden" and a
// text/plain type as its only header.
TEST_F(KitScheme, RefusalsInOrder) {
  struct Case {
    std::string from, method, uri;
    int status;
    std::string logged;
  };
  const std::string refusal = " — the kit scheme is only for its own windows\n";
  const std::vector<Case> cases = {
      {"main", "GET", "zarnkit://localhost/api/state", 403, "[zarn-updater] refused /api/state from webview 'main'" + refusal},
      {"main", "POST", "zarnkit://evil.example/api/set?key=autoCheck&value=false", 403,
       "[zarn-updater] refused /api/set from webview 'main'" + refusal},
      {"", "GET", "zarnkit://localhost/", 403, "[zarn-updater] refused / from webview ''" + refusal},
      {"zarn-settings", "POST", "zarnkit://evil.example/api/state", 403, ""},
      {"zarn-settings", "HEAD", "zarnkit://localhost/api/state", 403, ""},
      {"zarn-progress", "GET", "zarnkit://evil.example/api/state", 403, ""},
      {"zarn-progress", "GET", "zarnkit://localhost:1/api/state", 403, ""},
      {"zarn-progress", "GET", "zarnkit:///api/state", 200, ""},
      {"zarn-settings", "GET", "zarnkit://localhost/api/state", 200, ""},
  };
  // stderr is captured per case so each case's log output is compared on its own.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto r = get(c.uri, c.from, c.method);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.uri;
    EXPECT_EQ(r.status, c.status) << c.from << " " << c.method << " " << c.uri;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden");
      EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/plain"}}));
    }
  }
  // Nothing the refused request asked for happened.
  EXPECT_TRUE(kit->prefs().autoCheck);
}

// The root, the bare host, and settings.html with a query all serve the settings page, so the
// query does not affect page selection. Each page comes with the same three headers, including the
// content security policy.
TEST_F(KitScheme, PagesAndNotFound) {
  const std::string settings = zt::read_file(ZARN_SOURCE_DIR "/zarn-updater/pages/settings.html");
  const std::string progress = zt::read_file(ZARN_SOURCE_DIR "/zarn-updater/pages/progress.html");
  for (auto [uri, body] : {std::pair{"zarnkit://localhost/", &settings}, {"zarnkit://localhost", &settings},
                           {"zarnkit://localhost/settings.html?x=1", &settings},
                           {"zarnkit://localhost/progress.html", &progress}}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.body, *body) << uri;
    EXPECT_EQ(r.headers, (decltype(r.headers){
                             {"Content-Type", "text/html; charset=utf-8"},
                             {"Content-Security-Policy",
                              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                              "connect-src 'self' zarnkit:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                             {"X-Content-Type-Options", "nosniff"}}));
  }
  // Path matching is exact and case-sensitive. Upper case, a trailing slash or a near-miss name
  // gives 404 "not found" with no headers.
  for (const char* uri : {"zarnkit://localhost/API/state", "zarnkit://localhost/api/state/", "zarnkit://localhost/x",
                          "zarnkit://localhost/settings.htm"}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "not found");
    EXPECT_TRUE(r.headers.empty());
  }
}

// With default prefs, unset optional fields show as null and the status is empty. The expected
// text lists keys in sorted order, so the comparison is of the exact serialized string.
TEST_F(KitScheme, StateReply) {
  auto r = get("zarnkit://localhost/api/state");
  EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(r.body,
            R"({"appName":"Zarn Suite","build":"aarch64 · release","busy":false,"endpoint":"https://storage.example/latest.json",)"
            R"("identifier":"studio.zarn.suite","prefs":{"appearance":"system","autoCheck":true,"lastChecked":null,)"
            R"("launchAtLogin":false,"pendingVersion":null,"snoozedUntil":null,"snoozedVersion":null},)"
            R"("showSignOut":false,"status":{"downloaded":0,"message":"","phase":"","total":0,"version":null},)"
            R"("version":"0.3.1"})");

  // A negative lastChecked is accepted and appears unchanged in the JSON, so the state does not
  // validate the value.
  kit->update_prefs([](auto& p) {
    p.lastChecked = -5;
    p.pendingVersion = "0.3.2";
    p.snoozedUntil = 1780086400;
    p.snoozedVersion = "0.3.2";
  });
  kit->set_status("downloading", "Downloading…", "0.3.2");
  // add_download(10, 40) shows up as downloaded 10 of total 40 in the status object.
  kit->add_download(10, 40);
  // Parsing and re-dumping lets the test compare the prefs and status sub-objects without the rest
  // of the state.
  const auto state = platform::shell::Json::parse(ui::state_json(*app, *kit));
  EXPECT_EQ(state["prefs"].dump(),
            R"({"appearance":"system","autoCheck":true,"lastChecked":-5,"launchAtLogin":false,)"
            R"("pendingVersion":"0.3.2","snoozedUntil":1780086400,"snoozedVersion":"0.3.2"})");
  EXPECT_EQ(state["status"].dump(),
            R"({"downloaded":10,"message":"Downloading…","phase":"downloading","total":40,"version":"0.3.2"})");
}

// The diagnostics text ends with the os line and has no trailing newline.
TEST_F(KitScheme, EndpointAndDiagnostics) {
  kit->update_prefs([](auto& p) { p.lastChecked = 1780000000; });
  const std::string logs = (world.home() / "Library/Logs/studio.zarn.suite").string();
  EXPECT_EQ(ui::diagnostics(*app, *kit), "Zarn Suite 0.3.1\n"
                                         "identifier: studio.zarn.suite\n"
                                         "build: aarch64 · release\n"
                                         "update endpoint: https://storage.example/latest.json\n"
                                         "auto-check: true\n"
                                         "last checked: 1780000000\n"
                                         "pending update: none\n"
                                         "prefs: " + prefs_file().string() + "\n"
                                         "logs: " + logs + "\n"
                                         "os: macos aarch64");

  using J = platform::shell::Json;
  // An endpoint is reported only when updater.endpoints exists and its first element is a string.
  // A missing plugin, a missing key, an empty array or a non-string first element all give "(none
  // configured)", even when a later element is a string. An empty string first element is returned
  // as the empty string.
  const std::vector<std::pair<J, std::string>> cases = {
      {J::object(), "(none configured)"},
      {{{"updater", J::object()}}, "(none configured)"},
      {{{"updater", {{"endpoints", J::array()}}}}, "(none configured)"},
      {{{"updater", {{"endpoints", {7, "https://b.example"}}}}}, "(none configured)"},
      {{{"updater", {{"endpoints", {""}}}}}, ""},
  };
  // Each case rebuilds the app and kit through make with that plugin config.
  for (const auto& [plugins, want] : cases) {
    auto c = context(false);
    c.plugins = plugins;
    make(c);
    EXPECT_EQ(ui::endpoint(*app), want) << plugins.dump();
  }
  // Built without the updater plugin, so the fallback endpoint text has to appear in both the
  // diagnostics and the state JSON.
  make(context(false));
  kit->update_prefs([](auto& p) {
    p.autoCheck = false;
    p.pendingVersion = "0.3.2";
    p.lastChecked = -3;
  });
  const auto text = ui::diagnostics(*app, *kit);
  // The surrounding newlines make each check match a whole line.
  for (const char* line : {"\nupdate endpoint: (none configured)\n", "\nauto-check: false\n", "\nlast checked: -3\n",
                           "\npending update: 0.3.2\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(ui::state_json(*app, *kit).find(R"x("endpoint":"(none configured)")x"), std::string::npos);
}

// Rows run in sequence against one kit, so each row's expected values include what earlier rows
// left. autoCheck becomes true only for exactly "true" or "1"; "yes", "TRUE" or a missing value
// set it false. appearance takes "dark" or "light" and applies that theme; "Dark" or an empty
// value fall back to system with no theme. An unknown or missing key changes nothing.
TEST_F(KitScheme, SetPrefTable) {
  struct Case {
    std::string query;
    bool auto_check;
    std::string appearance;
    std::optional<Theme> theme;
  };
  const std::vector<Case> cases = {
      {"key=autoCheck&value=false", false, "system", std::nullopt},
      {"key=autoCheck&value=1", true, "system", std::nullopt},
      {"key=autoCheck&value=yes", false, "system", std::nullopt},
      {"key=autoCheck&value=true", true, "system", std::nullopt},
      {"key=autoCheck&value=TRUE", false, "system", std::nullopt},
      {"key=autoCheck&value=true", true, "system", std::nullopt},
      {"key=autoCheck", false, "system", std::nullopt},
      {"key=autoCheck&value=true", true, "system", std::nullopt},
      {"key=appearance&value=dark", true, "dark", Theme::Dark},
      {"key=unknown&value=light", true, "dark", Theme::Dark},
      {"value=light", true, "dark", Theme::Dark},
      {"key=appearance&value=light", true, "light", Theme::Light},
      {"key=appearance&value=Dark", true, "system", std::nullopt},
      {"key=appearance&value=dark", true, "dark", Theme::Dark},
      {"key=appearance&value=", true, "system", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = get("zarnkit://localhost/api/set?" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ui::state_json(*app, *kit)) << c.query;
    EXPECT_EQ(kit->prefs().autoCheck, c.auto_check) << c.query;
    EXPECT_EQ(kit->prefs().appearance, c.appearance) << c.query;
    // Both open windows must carry the theme that matches the stored appearance.
    for (const char* w : {"main", "zarn-settings"}) EXPECT_EQ(app->window(w)->theme, c.theme) << c.query << " " << w;
  }
  // Saved with the change.
  EXPECT_EQ(zarn_updater::prefs::load(prefs_file()), kit->prefs());

  // Windows opened later take the appearance too.
  get("zarnkit://localhost/api/set?key=appearance&value=dark");
  // A window created after the change starts with the dark theme, so the appearance is not applied
  // only to windows already open.
  ASSERT_TRUE(app->create_window(window("zarn-progress")));
  EXPECT_EQ(app->window("zarn-progress")->theme, Theme::Dark);
}

// Turning the pref on writes a LaunchAgents plist that names the running executable, and turning
// it off removes the file. When launchctl exits with status 3, the pref stays false, no plist is
// left behind, and the reply already shows false.
TEST_F(KitScheme, LaunchAtLoginTellsTheTruth) {
  const fs::path agent = world.home() / "Library/LaunchAgents/studio.zarn.suite.plist";
  get("zarnkit://localhost/api/set?key=launchAtLogin&value=true");
  EXPECT_TRUE(kit->prefs().launchAtLogin);
  ASSERT_TRUE(fs::exists(agent));
  EXPECT_NE(zt::read_file(agent).find("<string>" + fs::read_symlink("/proc/self/exe").string() + "</string>"),
            std::string::npos);

  get("zarnkit://localhost/api/set?key=launchAtLogin&value=false");
  EXPECT_FALSE(kit->prefs().launchAtLogin);
  EXPECT_FALSE(fs::exists(agent));

  ::setenv("ZARN_TEST_LAUNCHCTL_EXIT", "3", 1);
  auto r = get("zarnkit://localhost/api/set?key=launchAtLogin&value=1");
  EXPECT_FALSE(kit->prefs().launchAtLogin);
  EXPECT_NE(r.body.find(R"("launchAtLogin":false)"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent));
  // The count covers all three requests, including the one where launchctl failed.
  EXPECT_EQ(world.calls("launchctl").size(), 3u);
}

TEST_F(KitScheme, ActionRoutes) {
  // Check: the task is started once and the reply is the state read right after.
  auto r = get("zarnkit://localhost/api/check");
  EXPECT_EQ(services->spawned, 1);
  EXPECT_TRUE(kit->busy.load());
  EXPECT_EQ(r.body, ui::state_json(*app, *kit));
  EXPECT_NE(r.body.find(R"("busy":true)"), std::string::npos) << r.body;
  get("zarnkit://localhost/api/check");
  // While busy is set, a second check request spawns nothing.
  EXPECT_EQ(services->spawned, 1) << "a running check is not disturbed";

  // Logs: the folder is created and handed to the opener.
  const fs::path logs = world.home() / "Library/Logs/studio.zarn.suite";
  r = get("zarnkit://localhost/api/logs");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_directory(logs));
  // The opener runs in the background, so the test polls for up to 200 × 10 ms until the open call
  // shows up.
  for (int i = 0; i < 200 && world.calls("open").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(world.calls("open"), (std::vector<std::vector<std::string>>{{logs.string()}}));

  // Copy: the diagnostics reach the clipboard program and the reply.
  r = get("zarnkit://localhost/api/copy");
  const std::string text = ui::diagnostics(*app, *kit);
  EXPECT_EQ(r.body, platform::shell::Json({{"ok", true}, {"text", text}}).dump());
  // In this world the clipboard program writes what it receives to var/log/zarn-mac/clipboard
  // under the root.
  EXPECT_EQ(zt::read_file(world.root() / "var/log/zarn-mac/clipboard"), text);

  // Close: only the kit's own windows.
  for (const char* q : {"window=main", "", "window=zarn-progress"}) {
    EXPECT_EQ(get(std::string("zarnkit://localhost/api/close?") + q).body, R"({"ok":true})");
    app->drain();
    EXPECT_TRUE(app->window("main")) << q;
    EXPECT_TRUE(app->window("zarn-settings")) << q;
  }
  // The asking window is answered before it closes: the close waits for the main loop.
  EXPECT_EQ(get("zarnkit://localhost/api/close?window=zarn-settings").body, R"({"ok":true})");
  EXPECT_TRUE(app->window("zarn-settings"));
  app->drain();
  EXPECT_FALSE(app->window("zarn-settings"));
}

// Sign-out clears main's browsing data, runs location.reload() in it, and focuses it. When
// clearing fails, the error is logged to stderr, but the reload still runs and focus moves back to
// main from zarn-settings. With main closed, nothing is queued, so drain reports 0.
TEST_F(KitScheme, SignOutResetsTheMainView) {
  // Shown or not, the route resets the main window's web view.
  testing::internal::CaptureStderr();
  EXPECT_EQ(get("zarnkit://localhost/api/signout").body, R"({"ok":true})");
  app->drain();
  EXPECT_EQ(app->window("main")->browsing_data_cleared, 1);
  EXPECT_EQ(app->window("main")->scripts, (std::vector<std::string>{"location.reload()"}));
  EXPECT_TRUE(app->window("main")->focused);

  app->fail_clear = "storage is locked";
  app->focus("zarn-settings");
  ui::sign_out(*app);
  app->drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zarn-updater] clear browsing data failed: storage is locked\n");
  EXPECT_EQ(app->window("main")->scripts.size(), 2u);
  EXPECT_TRUE(app->window("main")->focused);

  ASSERT_TRUE(app->close("main"));
  ui::sign_out(*app);
  EXPECT_EQ(app->drain(), 0u);
}

// The test scans /proc for zombie processes whose parent is this test, so open_logs has to reap
// the opener it starts.
TEST_F(KitScheme, OpenLogsLeavesNoZombie) {
  auto zombies = [] {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        const std::string stat = zt::read_file(std::string("/proc/") + e->d_name + "/stat");
        const auto close = stat.rfind(')');
        // Entries without a readable stat, such as "." or non-process names, give an empty string
        // and are skipped.
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        // After "pid (name) ": state, then parent pid.
        std::string rest = stat.substr(close + 2);
        // For a stat of "123 (open) Z 456 …", rest is "Z 456 …": rest[0] is 'Z', and the text from
        // index 2 up to the next space is "456", which is compared with this test's pid.
        if (rest[0] == 'Z' && rest.substr(2, rest.find(' ', 2) - 2) == me) ++n;
      }
      ::closedir(d);
    }
    return n;
  };
  ui::open_logs(*app);
  bool clean = false;
  // Polls for up to 300 × 10 ms until the open call is recorded and no zombie remains.
  for (int i = 0; i < 300 && !clean; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clean = !world.calls("open").empty() && zombies() == 0;
  }
  EXPECT_TRUE(clean);
}

// Rules checked here: for a repeated key the later value wins, and "+" and %20 both decode to a
// space. Truncated or non-hex escapes are kept literally. Keys are decoded as well. Empty pieces
// between "&" are skipped, and a piece with no "=" maps to an empty value. Only the first "="
// splits a pair, and decoded %26 or %3D do not split anything. A byte sequence that is not valid
// UTF-8 becomes U+FFFD (EF BF BD).
TEST(KitQuery, PercentAndQueryDecoding) {
  using Map = std::map<std::string, std::string>;
  const std::vector<std::pair<std::string, Map>> cases = {
      {"", {}},
      {"key=a%20b+c&key=x", {{"key", "x"}}},
      {"v=a%20b+c", {{"v", "a b c"}}},
      {"v=%41%62", {{"v", "Ab"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=%zz", {{"v", "%zz"}}},
      {"v=%", {{"v", "%"}}},
      {"v=100%25", {{"v", "100%"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"flag&&x=1&", {{"flag", ""}, {"x", "1"}}},
      {"%6Bey=%76alue", {{"key", "value"}}},
      {"=v", {{"", "v"}}},
      {"v=%C3%A9", {{"v", "\xC3\xA9"}}},
      {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},
      {"v=a%C3", {{"v", "a\xEF\xBF\xBD"}}},
      {"v=%26%3D", {{"v", "&="}}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(ui::decode_query(query), want) << query;
  EXPECT_EQ(ui::percent_decode("a%20b+c"), "a b c");
}

TEST(KitQuery, TargetAndOwnWindows) {
  struct Case {
    std::string uri;
    bool has_host;
    std::string host, path, query;
  };
  const std::vector<Case> cases = {
      {"zarnkit://localhost/api/set?key=a&value=b", true, "localhost", "/api/set", "key=a&value=b"},
      {"zarnkit://localhost", true, "localhost", "/", ""},
      {"zarnkit://localhost?x=1", true, "localhost", "/", "x=1"},
      {"zarnkit:///settings.html", false, "", "/settings.html", ""},
      {"zarnkit:/progress.html", false, "", "/progress.html", ""},
      {"zarnkit://evil.example/api/state", true, "evil.example", "/api/state", ""},
      {"zarnkit://localhost:8080/", true, "localhost:8080", "/", ""},
      {"zarnkit://localhost/api/state#top", true, "localhost", "/api/state", ""},
  };
  for (const auto& c : cases) {
    auto t = ui::parse_target(c.uri);
    EXPECT_EQ(t.has_host, c.has_host) << c.uri;
    EXPECT_EQ(t.host, c.host) << c.uri;
    EXPECT_EQ(t.path, c.path) << c.uri;
    EXPECT_EQ(t.query, c.query) << c.uri;
  }
  EXPECT_TRUE(ui::is_own_webview("zarn-settings"));
  EXPECT_TRUE(ui::is_own_webview("zarn-progress"));
  for (const char* other : {"main", "", "zarn-settings2", "Zarn-Settings"}) EXPECT_FALSE(ui::is_own_webview(other)) << other;
}
