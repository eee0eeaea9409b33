// Installs that run side by side in separate processes, or die mid-way, share one home folder
// and one Mac root: no receipt and no volume of another process is lost, and what a killed
// run left attached is detached by the next one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "install/leftovers.hpp"
#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ConcurrentInstallTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};

  // A build of App NAME, kept in the download folder already so that no run fetches it, under
  // the file name STEM + the kind's extension.
  json kept(const std::string& name, const std::string& kind, const std::string& stem = "") {
    const std::string file_stem = stem.empty() ? name : stem;
    const fs::path src = world.base() / ("src-" + file_stem + "." + kind);
    fs::create_directories(src);
    zt::BundleSpec spec;
    spec.name = name;
    spec.bundle_id = "studio.zarn.test." + name;
    zt::make_bundle(src, spec);
    const std::string file = file_stem + (kind == "dmg" ? ".dmg" : ".tar.gz");
    const std::string bytes = kind == "dmg" ? zt::dmg_of(src) : zt::tar_gz_of(src);
    server.put(file, bytes);
    zt::write_file(world.downloads() / file, bytes);
    return {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file}, {"kind", kind},
            {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)}, {"signing", "estate-notarized"}};
  }

  fs::path image() const { return world.downloads() / "App.dmg"; }

  // Waits until the condition holds (at most 10 s).
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return cond();
  }

  std::vector<std::vector<std::string>> detaches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : world.calls("hdiutil"))
      if (!c.empty() && c[0] == "detach") out.push_back(c);
    return out;
  }
};

// Each run rewrites the whole receipts file; without a lock shared by the processes, one
// run's write drops another's receipt.
TEST_F(ConcurrentInstallTest, ParallelInstallsKeepEveryReceipt) {
  constexpr int kApps = 16;
  json entries = json::array();
  for (int i = 0; i < kApps; ++i) {
    const std::string id = "app" + std::to_string(i);
    entries.push_back(zt::download_entry(id, "App" + std::to_string(i), kept("App" + std::to_string(i), "tar.gz")));
  }
  world.write_catalog(entries);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(world.receipts());
    for (const auto& e : fs::directory_iterator(world.applications())) fs::remove_all(e.path());
    std::vector<zt::RunResult> results(kApps);
    std::vector<std::thread> runs;
    for (int i = 0; i < kApps; ++i)
      runs.emplace_back([&, i] { results[i] = world.app({"--install", "app" + std::to_string(i)}); });
    for (auto& t : runs) t.join();
    for (const auto& r : results) ASSERT_EQ(r.code, 0) << r.err;
    const json receipts = json::parse(zt::read_file(world.receipts()));
    ASSERT_EQ(receipts.size(), static_cast<std::size_t>(kApps)) << receipts.dump();
  }
}

// Two processes installing the same entry, the first held before or after its copy: the second
// waits for it, says so, and touches nothing meanwhile (no attach, unpack or copy of its own);
// the installed app is the old copy or the new one throughout, both runs end installed one
// after the other, and nothing of either is left.
TEST_F(ConcurrentInstallTest, TwoInstallsOfOneAppRunOneAfterTheOther) {
  for (const std::string kind : {"dmg", "tar.gz"}) {
    for (const std::string hold : {"ZARN_TEST_DITTO_WAIT_FOR", "ZARN_TEST_DITTO_HOLD_FOR"}) {
      SCOPED_TRACE(kind + ", " + hold);
      world.write_catalog(json::array({zt::download_entry("app", "App", kept("App", kind))}));
      fs::remove_all(world.applications() / "App.app");
      ASSERT_EQ(world.app({"--install", "app"}).code, 0);
      world.clear_calls();

      const fs::path go = world.base() / ("go-" + kind + hold);
      zt::BackgroundRun first(world, {"--install", "app", "--force"}, {{hold, go.string()}});
      const bool copying = eventually([&] { return world.calls("ditto").size() == 1; });
      zt::BackgroundRun second(world, {"--install", "app", "--force"});
      const bool waited = second.says("waiting for another install of App to finish");
      const auto hdiutil_calls = world.calls("hdiutil").size();
      const auto ditto_calls = world.calls("ditto").size();
      const bool unpack_kept = kind == "dmg" || fs::exists(world.downloads() / "app-unpack/App.app/Contents/Info.plist");
      const bool app_whole = fs::exists(world.applications() / "App.app/Contents/Info.plist");
      zt::write_file(go, "");
      const auto a = first.wait();
      const auto b = second.wait();
      ASSERT_TRUE(copying) << a.err;
      ASSERT_TRUE(waited) << second.err();
      EXPECT_EQ(hdiutil_calls, kind == "dmg" ? 1u : 0u);
      EXPECT_EQ(ditto_calls, 1u);
      EXPECT_TRUE(unpack_kept);
      EXPECT_TRUE(app_whole);
      EXPECT_EQ(a.code, 0) << a.err;
      EXPECT_EQ(b.code, 0) << b.err;
      EXPECT_EQ(zt::lines_of(b.err).front(), "waiting for another install of App to finish") << b.err;
      EXPECT_EQ(world.calls("ditto").size(), 2u);

      std::vector<std::string> left;
      for (const fs::path& dir : {world.applications(), world.volumes(), world.downloads(), world.data()})
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename();
          if (dir == world.downloads() && (name == "App.dmg" || name == "App.tar.gz")) continue;
          if (dir == world.data() && !name.starts_with("partial-") && !name.starts_with("hidden-") &&
              !name.starts_with("mount-"))
            continue;
          left.push_back(e.path().string());
        }
      EXPECT_EQ(left, std::vector<std::string>{(world.applications() / "App.app").string()});
    }
  }
}

// The install lock of an entry has a name of one length whatever the entry's id: an id longer
// than a file name may be installs under it.
TEST_F(ConcurrentInstallTest, AnEntryOfAnyIdLengthInstallsUnderItsLock) {
  const std::string id(300, 'a');
  world.write_catalog(json::array({zt::download_entry(id, "App", kept("App", "dmg"))}));
  auto r = world.app({"--install", id});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(world.data() / ("install-" + zt::sha256_hex(id) + ".lock")));
}

// An install of another account (another home folder) sharing the Applications folder, of the
// same app while a placement of it is under way: that account's start sweep leaves the live
// copy alone, and its install waits for the placement, also for an app name of 245 bytes (the
// longest whose hidden names fit), then places the app in turn.
TEST_F(ConcurrentInstallTest, AnotherHomeWaitsForALivePlacementOfTheSameApp) {
  const fs::path home2 = world.base() / "home2";
  fs::create_directories(home2);
  const std::map<std::string, std::optional<std::string>> other = {{"HOME", home2.string()}};
  const std::string long_name(241, 'L');
  for (const std::string& name : {std::string("Evil"), long_name}) {
    SCOPED_TRACE(name.size());
    world.write_catalog(json::array({zt::download_entry("app", name, kept(name, "tar.gz", "Long" + std::to_string(name.size())))}));
    for (const auto& e : fs::directory_iterator(world.applications())) fs::remove_all(e.path());
    const fs::path app = world.applications() / (name + ".app");
    const fs::path hidden = world.applications() / ("." + name + ".app.zarn-new");
    // The other account placed it before.
    auto earlier = world.app({"--install", "app"}, other);
    ASSERT_EQ(earlier.code, 0) << earlier.err;

    const fs::path go = world.base() / ("go-" + std::to_string(name.size()));
    zt::BackgroundRun first(world, {"--install", "app", "--force"}, {{"ZARN_TEST_DITTO_HOLD_FOR", go.string()}});
    const bool copied = eventually([&] { return fs::exists(hidden / "Contents/Info.plist"); });
    // The other account's start sweep, in this process.
    for (const auto& [k, v] : world.env(other)) ::setenv(k.c_str(), v->c_str(), 1);
    install::clear_leftovers();
    const bool swept_around = fs::exists(hidden / "Contents/Info.plist");
    zt::BackgroundRun second(world, {"--install", "app", "--force"}, other);
    const std::string waiting = "waiting for another install of " + base::text::excerpt(name) + " to finish";
    const bool waited = second.says(waiting);
    const bool kept_copy = fs::exists(hidden / "Contents/Info.plist");
    zt::write_file(go, "");
    const auto a = first.wait();
    const auto b = second.wait();
    ASSERT_TRUE(copied) << a.err;
    EXPECT_TRUE(swept_around);
    EXPECT_TRUE(waited) << b.err;
    EXPECT_TRUE(kept_copy);
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name + ".app"});
    EXPECT_TRUE(fs::exists(app / ("Contents/MacOS/" + name)));
  }
}

// Records whose owners are gone: only those of the image being attached are acted on, and
// only a mount point that is an ordinary folder directly inside the Volumes folder is detached.
TEST_F(ConcurrentInstallTest, RecordsOfOtherImagesAndHostileMountPointsDetachNothing) {
  world.write_catalog(json::array({zt::download_entry("app", "App", kept("App", "dmg"))}));
  const fs::path other_image = world.downloads() / "Other.dmg";
  const std::string volumes = world.volumes().string();
  struct Left {
    std::string name;
    fs::path image;
    std::string mount_point;
    bool volume_exists;
    bool record_stays;
  };
  const std::vector<Left> left = {
      {"another image", other_image, volumes + "/Other", true, true},
      {"another image, volume gone", other_image, volumes + "/Gone", false, false},
      {"the folder itself", image(), volumes + "/.", false, false},
      {"its parent", image(), volumes + "/..", false, false},
      {"empty name", image(), volumes + "/", false, false},
      {"NUL", image(), volumes + "/Data" + std::string(1, '\0'), false, false},
      {"line break", image(), volumes + "/Line\nBreak", true, false},
      {"escape", image(), volumes + "/Esc\x1b", true, false},
      {"one folder down", image(), volumes + "/Data/Inner", false, false},
      {"outside", image(), world.applications().string(), false, false},
  };
  fs::create_directories(world.volumes() / "Data/Inner");
  // The name earlier versions gave the record of this download.
  const fs::path record = world.data() / "mount-App.dmg.json";
  for (const auto& c : left) {
    SCOPED_TRACE(c.name);
    if (c.volume_exists) fs::create_directories(c.mount_point);
    zt::write_file(record, json({{"image", c.image.string()}, {"mount_point", c.mount_point}}).dump());
    world.clear_calls();
    auto r = world.app({"--install", "app", "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(detaches(), (std::vector<std::vector<std::string>>{{"detach", volumes + "/App"}}));
    EXPECT_EQ(fs::exists(record), c.record_stays);
    if (c.volume_exists) {
      EXPECT_TRUE(fs::exists(c.mount_point));
    }
  }
  EXPECT_TRUE(fs::exists(world.volumes() / "Data/Inner"));
}

// Killed while hdiutil attaches: the record names no mount point yet, and the orphaned attach
// still finishes. The next run asks hdiutil what is attached from the image and detaches it.
TEST_F(ConcurrentInstallTest, KillDuringTheAttachIsDetachedByTheNextRun) {
  world.write_catalog(json::array({zt::download_entry("app", "App", kept("App", "dmg"))}));
  // A volume that no run of the launcher attached stays.
  fs::create_directories(world.volumes() / "Elsewhere");

  auto killed = world.app({"--install", "app"}, {{"ZARN_TEST_HDIUTIL_ATTACH_SIGNAL", "KILL"}});
  ASSERT_EQ(killed.code, -1) << killed.err;
  const fs::path volume = world.volumes() / "App";
  ASSERT_TRUE(eventually([&] { return fs::exists(volume / "App.app"); }));
  const auto records = world.mount_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::parse(zt::read_file(records[0])),
            json({{"image", image().string()}, {"mount_point", nullptr}}));

  world.clear_calls();
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto calls = world.calls("hdiutil");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"info", "-plist"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"detach", volume.string()}));
  std::vector<std::string> volumes;
  for (const auto& e : fs::directory_iterator(world.volumes())) volumes.push_back(e.path().filename());
  EXPECT_EQ(volumes, std::vector<std::string>{"Elsewhere"});
  EXPECT_TRUE(world.mount_records().empty());
}

}  // namespace
