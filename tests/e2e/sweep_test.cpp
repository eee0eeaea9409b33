// The start's sweep (install::clear_leftovers, run here in the test's process as a start runs
// it) after installs that were killed: it removes what their records name, and nothing that only
// looks like it, through a link or otherwise.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "install/leftovers.hpp"
#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SweepTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::LoopbackServer server{-1};
  std::atomic<bool> stop{false};
  std::string tar;

  void SetUp() override {
    const fs::path src = world.base() / "src";
    fs::create_directories(src);
    zt::BundleSpec spec;
    spec.name = "Other";
    spec.bundle_id = "studio.zarn.test.other";
    zt::make_bundle(src, spec);
    tar = zt::tar_gz_of(src);
    // A quarter of the archive, then nothing until the test ends.
    server.raw().Get("/stall/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(tar.size(), "application/gzip", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(tar.data(), tar.size() / 4);
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
    server.raw().Get("/dl/Other.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(tar, "application/gzip");
    });
    serving.emplace(server.start());
    const auto target = [&](const std::string& path, const std::string& file) {
      return json{{"platform", "darwin-aarch64"}, {"url", server.origin() + path}, {"file", file},
                  {"kind", "tar.gz"}, {"size", tar.size()}, {"sha256", zt::sha256_hex(tar)},
                  {"signing", "estate-notarized"}};
    };
    world.write_catalog(json::array({zt::download_entry("app", "App", target("/stall/App.tar.gz", "App.tar.gz")),
                                     zt::download_entry("other", "Other", target("/dl/Other.tar.gz", "Other.tar.gz"))}));
    for (const auto& [k, v] : world.env()) ::setenv(k.c_str(), v->c_str(), 1);
  }
  void TearDown() override {
    stop = true;
    serving.reset();
  }

  // Killed installs: one during its download, one during its copy.
  void leave_killed_installs() {
    {
      zt::BackgroundRun downloading(world, {"--install", "app"});
      ASSERT_TRUE(eventually([&] { return fs::exists(world.downloads() / "App.tar.part"); }));
      ::kill(downloading.pid(), SIGKILL);
      ASSERT_EQ(downloading.wait().code, -1);
    }
    auto copying = world.app({"--install", "other"}, {{"ZARN_TEST_DITTO_SIGNAL", "KILL"}});
    ASSERT_EQ(copying.code, -1) << copying.err;
    ASSERT_TRUE(fs::is_directory(world.downloads() / "other-unpack/Other.app"));
    ASSERT_TRUE(fs::is_directory(hidden()));
    ASSERT_FALSE(records().empty());
  }

  fs::path hidden() const { return world.applications() / ".Other.app.zarn-new"; }

  // The records of partial files and hidden copies in the data folder.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(world.data())) {
      const std::string name = e.path().filename();
      if (name.starts_with("partial-") || name.starts_with("hidden-")) out.push_back(name);
    }
    return out;
  }

  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return cond();
  }

 private:
  std::optional<zt::LoopbackServer::Serving> serving;
};

// What the killed installs recorded goes: the partial download, the unpack folder and the hidden
// copy, with their records. What only looks like it stays: files and folders of the user's at
// such names, and another app's bundle at a hidden copy's name.
TEST_F(SweepTest, OnlyWhatAGoneInstallRecordedIsRemoved) {
  leave_killed_installs();
  const std::vector<fs::path> planted = {
      world.downloads() / "film.mkv.part",
      world.downloads() / "photos-unpack/photo.jpg",
      world.downloads() / "Folder.part/inside",
      world.applications() / ".Evil.app.zarn-new/Contents/Info.plist",
      world.applications() / ".Evil.app.zarn-old/Contents/Info.plist",
  };
  for (const auto& p : planted) zt::write_file(p, "the user's");

  install::clear_leftovers();
  for (const fs::path& gone : {world.downloads() / "App.tar.part", world.downloads() / "other-unpack", hidden()})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_EQ(records(), std::vector<std::string>{});
  for (const auto& p : planted) EXPECT_EQ(zt::read_file(p), "the user's") << p;
  EXPECT_TRUE(fs::exists(world.downloads() / "Other.tar.gz"));
}

// No link is followed for a removal: with the download folder a link to the user's Downloads,
// nothing there goes, not even a file at a name a record holds; nor does a folder that a link
// at a hidden copy's recorded name leads to. Once the download folder is a folder again, what
// the records name goes.
TEST_F(SweepTest, NoLinkIsFollowedForARemoval) {
  leave_killed_installs();
  const fs::path own = world.base() / "own-downloads";
  fs::rename(world.downloads(), own);
  const fs::path user = world.home() / "Downloads";
  for (const std::string name : {"film.mkv.part", "App.tar.part", "photos-unpack/photo.jpg", "other-unpack/Other.app/x"})
    zt::write_file(user / name, "the user's");
  fs::create_directory_symlink(user, world.downloads());
  const fs::path elsewhere = world.home() / "Documents/Other.app";
  zt::write_file(elsewhere / "Contents/Info.plist", "the user's");
  const fs::path copy_aside = world.base() / "copy-aside";
  fs::rename(hidden(), copy_aside);
  fs::create_directory_symlink(elsewhere, hidden());

  install::clear_leftovers();
  for (const std::string name : {"film.mkv.part", "App.tar.part", "photos-unpack/photo.jpg", "other-unpack/Other.app/x"})
    EXPECT_EQ(zt::read_file(user / name), "the user's") << name;
  EXPECT_EQ(zt::read_file(elsewhere / "Contents/Info.plist"), "the user's");
  EXPECT_TRUE(fs::is_symlink(hidden()));

  fs::remove(world.downloads());
  fs::rename(own, world.downloads());
  install::clear_leftovers();
  EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.part"));
  EXPECT_FALSE(fs::exists(world.downloads() / "other-unpack"));
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(zt::read_file(elsewhere / "Contents/Info.plist"), "the user's");
}

}  // namespace
