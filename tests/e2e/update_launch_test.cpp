// --update (every plan rule, dry run and execution) and --launch through the built executable.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

// Drives the built app with --update and --launch through a MacWorld fixture that holds the
// catalog, the Applications folder and a record of each call to open, then reads the JSON on
// stdout or the message on stderr. Each test writes a catalog and makes bundles of chosen versions
// so the update planner meets one state per step. The steps in PlanRulesInOrder depend on their
// order, because later steps rely on bundles made by earlier ones. environ is declared so
// posix_spawn can hand the test's environment to the shell that keeps App running.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class UpdateLaunchTest : public ::testing::Test {
 protected:
  // world.calls("open") returns the arguments of every open the app made, which the tests compare
  // against exact lists.
  zt::MacWorld world;
  zt::DownloadServer server{-1};  // any free port: downloads need not use the compiled-in one

  // A library-channel entry "app" named App (a dmg target keeps it from updating itself).
  json library_entry(const std::string& version = "2.0") {
    json t = {{"platform", "darwin-aarch64"}, {"url", server.url("App.dmg")}, {"file", "App.dmg"},
              {"kind", "dmg"}, {"size", 1000}, {"sha256", std::string(64, '0')}};
    return zt::download_entry("app", "App", t, version);
  }

  // A self-updating entry "self" named Selfie.
  json self_entry(const std::string& version = "2.0") {
    json t = {{"platform", "darwin-aarch64"}, {"url", server.url("Selfie.tar.gz")},
              {"file", "Selfie.tar.gz"}, {"kind", "tar.gz"}, {"size", 1000}};
    json e = zt::download_entry("self", "Selfie", t, version);
    // The update block with channel "self" is what makes the plan report channel self and choose
    // to open the app (rule 5) rather than replace it.
    e["update"] = {{"channel", "self"}, {"handoff", "open"}, {"feed", "library"}, {"slug", "self"}};
    return e;
  }

  // Makes an unquarantined Name.app in the world's Applications folder with bundle id
  // studio.zarn.test.<id>; passing nullopt for the version and build gives a bundle with no
  // version to compare (rule 3). Calling it again for the same name leaves the later version,
  // which the 1.0 step after the 2.0 step relies on.
  fs::path installed(const std::string& name, const std::string& id, std::optional<std::string> version,
                     std::optional<std::string> build = "20") {
    zt::BundleSpec s;
    s.name = name;
    s.bundle_id = "studio.zarn.test." + id;
    s.version = std::move(version);
    s.build = std::move(build);
    s.quarantined = false;
    return zt::make_bundle(world.applications(), s);
  }

  // Expects exit 0, with stderr shown on failure, and parses stdout; output that is not JSON makes
  // json::parse throw, which fails the test.
  json plan_of(const std::vector<std::string>& args) {
    auto r = world.app(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(UpdateLaunchTest, PlanRulesInOrder) {
  // A web entry has a url but no download targets, so rule 2 finds no macOS build and plans no
  // action.
  json web = {{"id", "site"}, {"name", "Site"}, {"kind", "app"}, {"mode", "web"}, {"soon", false},
              {"url", "https://example.invalid/"}};
  // A copy of the library entry with its own id and bundle_ids, so the bundle made below with no
  // version is the one the planner matches.
  json no_version = library_entry();
  no_version["id"] = "nover";
  no_version["name"] = "NoVer";
  no_version["bundle_ids"] = {"studio.zarn.test.nover"};
  world.write_catalog(json::array({library_entry(), self_entry(), web, no_version}));

  // 1: not installed, Mac build on offer.
  json out = plan_of({"--update", "app", "--dry-run"});
  EXPECT_EQ(out["performed"], "dry-run");
  // With nothing installed, both installed fields are null and the action is install, yet the dry
  // run performs nothing, so opened and install stay null.
  EXPECT_EQ(out["plan"], json({{"slug", "app"}, {"channel", "library"}, {"installed_version", nullptr},
                               {"installed_path", nullptr}, {"latest_version", "2.0"},
                               {"version_source", "catalog"}, {"update_available", false}, {"running", false},
                               {"action", "install"},
                               {"reason", "not installed on this Mac — install it from the feed"}}));
  EXPECT_EQ(out["opened"], nullptr);
  EXPECT_EQ(out["install"], nullptr);
  // Without --dry-run the same plan fails with exit 1: update never installs a missing app.
  auto r = world.app({"--update", "app"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "update failed: App is not installed — use install, not update\n");

  // 2: nothing to install.
  out = plan_of({"--update", "site"});
  EXPECT_EQ(out["plan"]["action"], "none");
  EXPECT_EQ(out["plan"]["reason"], "no macOS build to install");
  EXPECT_EQ(out["plan"]["channel"], "library");
  EXPECT_EQ(out["performed"], "nothing");

  // 3: the installed bundle has no version.
  installed("NoVer", "nover", std::nullopt, std::nullopt);
  out = plan_of({"--update", "nover"});
  EXPECT_EQ(out["plan"]["reason"], "no version to compare — nothing to do");
  EXPECT_EQ(out["plan"]["update_available"], false);

  // 4: up to date; 8: the same with reinstall asked.
  installed("App", "app", "2.0");
  // App 2.0 against a feed offering 2.0 is up to date, and the reason quotes both versions.
  out = plan_of({"--update", "app"});
  EXPECT_EQ(out["plan"]["reason"], "up to date (2.0; feed has 2.0)");
  EXPECT_EQ(out["plan"]["installed_path"], (world.applications() / "App.app").string());
  // --reinstall turns the up-to-date case into a reinstall of the same feed build.
  out = plan_of({"--update", "app", "--reinstall", "--dry-run"});
  EXPECT_EQ(out["plan"]["action"], "reinstall");
  EXPECT_EQ(out["plan"]["reason"], "reinstall the current feed build over the installed copy (asked for)");

  // 7: an update is available.
  installed("App", "app", "1.0");
  // The flag order does not matter: --dry-run may come before --update.
  out = plan_of({"--dry-run", "--update", "app"});
  EXPECT_EQ(out["plan"]["action"], "reinstall");
  EXPECT_EQ(out["plan"]["reason"], "reinstall 2.0 from the feed over 1.0");
  EXPECT_EQ(out["plan"]["update_available"], true);

  // 6: ... while it runs.
  const std::string exe = (world.applications() / "App.app/Contents/MacOS/App").string();
  // /bin/sh runs the bundle's executable file, so a process started from inside App.app is alive
  // while the plan is made.
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(exe.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  out = plan_of({"--update", "app"});
  // The shell is killed and reaped before the checks so no child outlives the test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Being running outranks the available update from rule 7: the action becomes none and nothing
  // is performed.
  EXPECT_EQ(out["plan"]["action"], "none");
  EXPECT_EQ(out["plan"]["reason"], "App is running — quit it before the Library replaces it");
  EXPECT_EQ(out["plan"]["running"], true);
  EXPECT_EQ(out["performed"], "nothing");

  // 5: a self-updating app with an update is opened; with reinstall it goes on to the later rules.
  const fs::path selfie = installed("Selfie", "self", "1.0");
  // Selfie 1.0 against feed 2.0 on the self channel is opened rather than replaced; open receives
  // only the bundle path.
  out = plan_of({"--update", "self"});
  EXPECT_EQ(out["plan"]["channel"], "self");
  EXPECT_EQ(out["plan"]["action"], "open");
  EXPECT_EQ(out["plan"]["reason"], "Selfie updates itself — opening it lets its own signed updater install 2.0");
  EXPECT_EQ(out["performed"], "opened");
  EXPECT_EQ(out["opened"], selfie.string());
  EXPECT_EQ(world.calls("open"), (std::vector<std::vector<std::string>>{{selfie.string()}}));
  // With --reinstall the self-channel rule is passed over and the plan reaches rule 7, so the
  // reason matches the library reinstall text.
  out = plan_of({"--update", "self", "--reinstall", "--dry-run"});
  EXPECT_EQ(out["plan"]["reason"], "reinstall 2.0 from the feed over 1.0");
}

TEST_F(UpdateLaunchTest, EntryWithoutReleaseHasCatalogVersionSource) {
  json e = library_entry();
  // Without "release" there is no latest version, so latest_version is null while version_source
  // stays "catalog", and the installed 1.0 has nothing to compare against.
  e.erase("release");
  world.write_catalog(json::array({e}));
  installed("App", "app", "1.0");
  json out = plan_of({"--update", "app", "--dry-run"});
  EXPECT_EQ(out["plan"]["latest_version"], nullptr);
  EXPECT_EQ(out["plan"]["version_source"], "catalog");
  EXPECT_EQ(out["plan"]["reason"], "no version to compare — nothing to do");
}

TEST_F(UpdateLaunchTest, ReinstallRunsTheInstallPipeline) {
  // The feed offers 2.0 as a tar.gz of a library-channel app (no update info, dmg first).
  const fs::path src = world.base() / "src";
  fs::create_directories(src);
  zt::BundleSpec spec;
  spec.bundle_id = "studio.zarn.test.app";
  spec.version = "2.0";
  zt::make_bundle(src, spec);
  const std::string bytes = zt::tar_gz_of(src);
  // The target's size and sha256 below come from these exact bytes, so the downloaded archive
  // matches what the entry declares.
  server.put("App.tar.gz", bytes);
  json entry = library_entry();
  // A single tar.gz target on the library channel replaces the dmg target, so a 1.0 install is
  // planned as a reinstall and the install actually runs.
  entry["targets"] = json::array(
      {{{"platform", "darwin-aarch64"}, {"url", server.url("App.tar.gz")}, {"file", "App.tar.gz"},
        {"kind", "tar.gz"}, {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)},
        {"signing", "estate-notarized"}}});
  entry["update"] = {{"channel", "library"}, {"handoff", "open"}, {"feed", "library"}, {"slug", "app"}};
  world.write_catalog(json::array({entry}));
  installed("App", "app", "1.0");

  // No --dry-run, so the plan is carried out.
  auto r = world.app({"--update", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // the update's install reports no progress
  const json out = json::parse(r.out);
  EXPECT_EQ(out["performed"], "reinstalled");
  EXPECT_EQ(out["install"]["version"], "2.0");
  EXPECT_EQ(out["install"]["installed_path"], (world.applications() / "App.app").string());
  EXPECT_EQ(out["opened"], nullptr);
  // Keys of the outcome in their order.
  EXPECT_LT(r.out.find("\"plan\""), r.out.find("\"performed\""));
  // The brace matches the install key holding an object, not the word install inside a string
  // value.
  EXPECT_LT(r.out.find("\"opened\""), r.out.find("\"install\": {"));
}

TEST_F(UpdateLaunchTest, UnknownEntry) {
  world.write_catalog(json::array({library_entry()}));
  // Both commands report an unknown slug with the same message, prefixed by the command's name.
  EXPECT_EQ(world.app({"--update", "zzz"}).err, "update failed: no catalog entry called \"zzz\"\n");
  EXPECT_EQ(world.app({"--launch", "zzz"}).err, "launch failed: no catalog entry called \"zzz\"\n");
}

TEST_F(UpdateLaunchTest, LaunchWebEntries) {
  // A nullopt url leaves the key out entirely, which is the "no url" case.
  auto web = [](const std::string& id, std::optional<std::string> url) {
    json e = {{"id", id}, {"name", id}, {"kind", "app"}, {"mode", "web"}, {"soon", false}};
    if (url) e["url"] = *url;
    return e;
  };
  world.write_catalog(json::array({web("site", "https://example.invalid/x"), web("plain", "http://"),
                                   web("caps", "HTTPS://example.invalid/"), web("js", "javascript:alert(1)"),
                                   web("none", std::nullopt)}));
  auto r = world.app({"--launch", "site"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "https://example.invalid/x\n");
  EXPECT_EQ(world.app({"--launch", "plain"}).out, "http://\n");
  // The opener's exit status is not looked at for an address.
  EXPECT_EQ(world.app({"--launch", "site", "--force"}, {{"ZARN_TEST_OPEN_EXIT", "1"}}).code, 0);
  EXPECT_EQ(world.calls("open"),
            (std::vector<std::vector<std::string>>{{"https://example.invalid/x"}, {"http://"}, {"https://example.invalid/x"}}));

  EXPECT_EQ(world.app({"--launch", "caps"}).err, "launch failed: refusing to open a non-http(s) URL\n");
  EXPECT_EQ(world.app({"--launch", "js"}).err, "launch failed: refusing to open a non-http(s) URL\n");
  EXPECT_EQ(world.app({"--launch", "none"}).err, "launch failed: web entry has no url\n");
  // The three refused launches never reach open, so the count stays at 3.
  EXPECT_EQ(world.calls("open").size(), 3u);
}

TEST_F(UpdateLaunchTest, LaunchInstalledApp) {
  world.write_catalog(json::array({library_entry(), self_entry()}));
  // Before any bundle exists, launching a catalog app fails instead of falling back to the feed.
  EXPECT_EQ(world.app({"--launch", "app"}).err, "launch failed: App is not installed on this Mac\n");

  const fs::path app = installed("App", "app", "1.0");
  auto r = world.app({"--launch", "app", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, app.string() + "\n");
  EXPECT_EQ(world.calls("open"), (std::vector<std::vector<std::string>>{{app.string()}}));

  // The marker file makes the opener exit with status 1, and the launch reports that status and
  // exits 1.
  zt::write_file(app / "Contents/.zarn-open-fail", "");
  r = world.app({"--launch", "app"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "launch failed: open exited exit status: 1\n");

  // An opener ended by a signal: its number and name.
  fs::remove(app / "Contents/.zarn-open-fail");
  // ZARN_TEST_OPEN_SIGNAL makes the opener die by SIGTERM, and the message gives both the number
  // and the name.
  r = world.app({"--launch", "app"}, {{"ZARN_TEST_OPEN_SIGNAL", "TERM"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "launch failed: open exited signal: 15 (SIGTERM)\n");
}

}  // namespace
