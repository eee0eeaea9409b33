// Installs that run side by side in separate processes, or die mid-way, share one home folder
// and one Mac root: no receipt and no volume of another process is lost, and what a killed
// run left attached is detached by the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ConcurrentInstallTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};

  // A build of App NAME, kept in the download folder already so that no run fetches it.
  json kept(const std::string& name, const std::string& kind) {
    const fs::path src = world.base() / ("src-" + name + "." + kind);
    fs::create_directories(src);
    zt::BundleSpec spec;
    spec.name = name;
    spec.bundle_id = "studio.zarn.test." + name;
    zt::make_bundle(src, spec);
    const std::string file = name + (kind == "dmg" ? ".dmg" : ".tar.gz");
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

// While one run copies from its volume, a second run of the same image attaches its own and
// leaves the first one's alone; it places the app once the first is done, and nothing stays
// attached.
TEST_F(ConcurrentInstallTest, TwoInstallsOfOneImageKeepTheirVolumes) {
  world.write_catalog(json::array({zt::download_entry("app", "App", kept("App", "dmg"))}));
  ASSERT_EQ(world.app({"--install", "app"}).code, 0);
  world.clear_calls();

  const fs::path go = world.base() / "go";
  zt::RunResult first, second;
  std::thread holder([&] {
    first = world.app({"--install", "app", "--force"}, {{"ZARN_TEST_DITTO_WAIT_FOR", go.string()}});
  });
  // The first run has attached and is copying.
  const bool copying = eventually([&] { return world.calls("ditto").size() == 1; });
  const fs::path first_volume = world.volumes() / "App";
  const fs::path second_volume = world.volumes() / "App 1";
  std::thread other([&] { second = world.app({"--install", "app", "--force"}); });
  const bool attached = eventually([&] { return fs::exists(second_volume / "App.app"); });
  const bool kept_volume = fs::exists(first_volume / "App.app");
  zt::write_file(go, "");
  holder.join();
  other.join();
  ASSERT_TRUE(copying);
  ASSERT_TRUE(attached);

  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(kept_volume);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(detaches(), (std::vector<std::vector<std::string>>{{"detach", first_volume.string()},
                                                               {"detach", second_volume.string()}}));
  EXPECT_TRUE(fs::is_empty(world.volumes()));
  EXPECT_TRUE(world.mount_records().empty());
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
