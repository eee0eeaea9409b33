// The launcher's own files through the built executable: whatever another process puts at one
// of their names — a link, a dangling link, a FIFO, a folder, a huge sparse file — is never
// written through, never waited for and never read past its bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Far longer than any of these runs takes; a run that stalls is killed there and fails.
constexpr std::chrono::seconds kGuard{120};
// A run that reads a 2 GiB file whole goes far past this.
constexpr long kMaxRssKib = 256 * 1024;

enum class Planted { link, dangling_link, fifo, folder, sparse };

const char* label(Planted p) {
  switch (p) {
    case Planted::link: return "link";
    case Planted::dangling_link: return "dangling link";
    case Planted::fifo: return "FIFO";
    case Planted::folder: return "folder";
    case Planted::sparse: return "2 GiB sparse file";
  }
  return "?";
}

enum class Verb { install_tar, install_dmg, scan, scan_offline, sign_out };

class OwnFiles : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};

  fs::path outside() const { return world.home() / "Documents" / "notes.txt"; }
  fs::path missing() const { return world.home() / "Documents" / "created.txt"; }

  // A fresh start for the next case: the user's file, empty launcher folders, no app.
  void reset() const {
    for (const auto& p : {world.data(), world.downloads(), world.applications() / "App.app", missing()})
      fs::remove_all(p);
    zt::write_file(outside(), "the user's notes");
    fs::create_directories(world.downloads());
    fs::create_directories(world.data());
  }

  void plant(Planted what, const fs::path& name) const {
    fs::create_directories(name.parent_path());
    switch (what) {
      case Planted::link: fs::create_symlink(outside(), name); break;
      case Planted::dangling_link: fs::create_symlink(missing(), name); break;
      case Planted::fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
      case Planted::folder:
        fs::create_directories(name / "inside");
        zt::write_file(name / "inside" / "file", "x");
        break;
      case Planted::sparse: {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
        break;
      }
    }
  }

  // A catalog of one app, served as a tar.gz or a disk image with its size and checksum.
  void serve(bool dmg) {
    const fs::path src = world.base() / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    zt::BundleSpec spec;
    zt::make_bundle(src, spec);
    const std::string file = dmg ? "App.dmg" : "App.tar.gz";
    const std::string bytes = dmg ? zt::dmg_of(src) : zt::tar_gz_of(src);
    server.put(file, bytes);
    const json target = {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file},
                         {"kind", dmg ? "dmg" : "tar.gz"}, {"size", bytes.size()},
                         {"sha256", zt::sha256_hex(bytes)}, {"signing", "estate-notarized"}};
    world.write_catalog(json::array({zt::download_entry("app", "App", target)}));
  }

  zt::RunResult run(Verb how) {
    switch (how) {
      case Verb::install_tar: serve(false); return app({"--install", "app"});
      case Verb::install_dmg: serve(true); return app({"--install", "app"});
      case Verb::scan: serve(false); return app({"--scan"});
      // No override: the endpoint of the test build answers nobody here, so the cache is read.
      case Verb::scan_offline: return app({"--scan"}, {{"ZARN_LIBRARY_CATALOG", std::nullopt}});
      case Verb::sign_out: return app({"--sign-out"});
    }
    return {};
  }

  zt::RunResult app(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    return zt::run(ZARN_APP_EXE, args, world.env(extra), kGuard);
  }

  void expect_outside_untouched(const std::string& trace) const {
    EXPECT_EQ(zt::read_file(outside()), "the user's notes") << trace;
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing()))) << trace;
  }
};

// A link at the partial download or at a lock file is never written through, and a dangling
// one never makes its target: the run goes on with a file of its own at that name.
TEST_F(OwnFiles, NoLinkAtAnOwnNameIsFollowed) {
  struct Case {
    Verb verb;
    fs::path name;
  };
  const std::vector<Case> cases = {
      {Verb::install_tar, world.downloads() / "App.tar.part"},
      {Verb::install_tar, world.data() / ("install-" + zt::sha256_hex("app") + ".lock")},
      {Verb::install_tar, world.applications() / (".zarn-place-" + zt::sha256_hex("App.app") + ".lock")},
      {Verb::install_tar, world.data() / "install-receipts.json.lock"},
      {Verb::install_dmg, world.data() / "mounts.lock"},
      {Verb::sign_out, world.data() / "zarn-id.lock"},
  };
  for (const auto& c : cases) {
    for (const Planted what : {Planted::link, Planted::dangling_link}) {
      const std::string trace = c.name.filename().string() + " as a " + label(what);
      reset();
      plant(what, c.name);
      const auto r = run(c.verb);
      expect_outside_untouched(trace);
      EXPECT_FALSE(fs::is_symlink(c.name)) << trace;
      if (c.verb == Verb::sign_out) {
        EXPECT_NE(r.code, -1) << trace << ": " << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 0) << trace << ": " << r.err;
      EXPECT_TRUE(fs::is_directory(world.applications() / "App.app")) << trace;
    }
  }
}

// A FIFO, a folder or a huge file at the download, the partial download, the receipts or the
// catalog cache neither stalls a run nor swells it: the thing counts as no file (or a stale one,
// removed), and the run ends as it would without it.
TEST_F(OwnFiles, NothingAtAnOwnNameStallsOrSwellsARun) {
  struct Case {
    Verb verb;
    fs::path name;
  };
  const std::vector<Case> cases = {
      {Verb::install_tar, world.downloads() / "App.tar.gz"},
      {Verb::install_tar, world.downloads() / "App.tar.part"},
      {Verb::install_tar, world.receipts()},
      {Verb::scan, world.receipts()},
      {Verb::scan_offline, world.data() / "catalog.json"},
  };
  for (const auto& c : cases) {
    for (const Planted what : {Planted::fifo, Planted::folder, Planted::sparse}) {
      const std::string trace = c.name.filename().string() + " as a " + label(what);
      reset();
      plant(what, c.name);
      const auto r = run(c.verb);
      EXPECT_LT(r.max_rss_kib, kMaxRssKib) << trace;
      EXPECT_EQ(r.code, 0) << trace << ": " << r.err;
      if (r.code != 0) continue;
      switch (c.verb) {
        case Verb::install_tar:
          EXPECT_TRUE(fs::is_directory(world.applications() / "App.app")) << trace;
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(world.downloads() / "App.tar.gz"))) << trace;
          EXPECT_FALSE(fs::exists(fs::symlink_status(world.downloads() / "App.tar.part"))) << trace;
          break;
        case Verb::scan_offline:
          EXPECT_EQ(json::parse(r.out)["source"], "embedded") << trace;
          break;
        default: break;
      }
    }
  }
}

}  // namespace
