// Command-line installs ended at chosen steps (killed, or ended by a signal during the attach):
// the next command-line install clears what they left, as a windowed start does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The launcher started in the background with the world's environment.
pid_t start_app(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  // The child's environment is built from scratch: a fixed PATH, the inherited entries, then the
  // world's variables. A variable mapped to std::nullopt is left out entirely rather than set
  // empty.
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
  for (const auto& kv : zt::inherited_env()) envs.push_back(kv);
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<std::string> argv{ZARN_APP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both argument arrays are filled before the fork, so the child only takes pointers into strings
  // that already exist. If execve fails, the child exits with 127. The parent returns at once and
  // must kill and reap the child itself.
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

class CliLeftovers : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};
  // The stall handler polls this flag. It is set only after the killed launcher is reaped, so the
  // handler's thread can end.
  std::atomic<bool> stop{false};

  // Size and checksum come from the same bytes the server sends, so every check of the download
  // passes.
  json target(const std::string& file, const std::string& bytes, const std::string& url, const char* kind) {
    return {{"platform", "darwin-aarch64"}, {"url", url}, {"file", file}, {"kind", kind},
            {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)}, {"signing", "estate-notarized"}};
  }

  // A real bundle is made under base/src-NAME, and its packed bytes are returned as a disk image
  // or a tar.gz.
  std::string build(const std::string& name, bool dmg) {
    const fs::path src = world.base() / ("src-" + name);
    fs::create_directories(src);
    zt::BundleSpec spec;
    spec.name = name;
    spec.bundle_id = "studio.zarn.test." + name;
    zt::make_bundle(src, spec);
    return dmg ? zt::dmg_of(src) : zt::tar_gz_of(src);
  }

  // What installs left: records in the data folder, partial files and unpack folders in the
  // download folder, hidden copies in Applications, anything in Volumes.
  std::vector<std::string> leftovers() const {
    // With the error code overload, a missing folder yields nothing instead of throwing.
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::path& dir : {world.data(), world.downloads(), world.applications(), world.volumes()})
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        // Data records named partial-* or mount-*, download files ending in .part or -unpack, dot
        // names in Applications, and anything in Volumes count as left.
        const bool left = dir == world.volumes() ||
                          (dir == world.data() && (name.starts_with("partial-") || name.starts_with("mount-"))) ||
                          (dir == world.downloads() && (name.ends_with(".part") || name.ends_with("-unpack"))) ||
                          (dir == world.applications() && name.starts_with("."));
        if (left) out.push_back(it->path().string());
      }
    // Sorting makes the final comparison independent of directory listing order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CliLeftovers, TheNextCommandLineInstallClearsWhatEndedOnesLeft) {
  const std::string tar = build("Tarred", false);
  const std::string dmg = build("Imaged", true);
  const std::string other = build("Other", false);
  server.put("Tarred.tar.gz", tar);
  server.put("Imaged.dmg", dmg);
  server.put("Other.tar.gz", other);
  // A quarter of the archive, then nothing until the test ends.
  server.server().get("/stall/Stalled.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // The declared length is the whole archive, so the client keeps waiting after the first
    // quarter. Returning false ends the response once stop is set.
    res.set_content_provider(tar.size(), "application/gzip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Only the first call writes data. For example, an archive of 4000 bytes sends 1000 and then
      // stalls.
      if (offset == 0) return sink.write(tar.data(), tar.size() / 4);
      while (!stop) std::this_thread::sleep_for(20ms);
      return false;
    });
  });
  json stalled = target("Stalled.tar.gz", tar, server.server().origin() + "/stall/Stalled.tar.gz", "tar.gz");
  world.write_catalog(json::array(
      {zt::download_entry("stalled", "Stalled", stalled),
       zt::download_entry("tarred", "Tarred", target("Tarred.tar.gz", tar, server.url("Tarred.tar.gz"), "tar.gz")),
       zt::download_entry("imaged", "Imaged", target("Imaged.dmg", dmg, server.url("Imaged.dmg"), "dmg")),
       zt::download_entry("other", "Other", target("Other.tar.gz", other, server.url("Other.tar.gz"), "tar.gz"))}));

  // Killed during the download: its partial file and its record.
  const pid_t downloading = start_app({"--install", "stalled"}, world.env());
  // Waits at most 6000 × 10 ms, which is 60 s, for the partial file. The assertion below reports a
  // timeout.
  for (int i = 0; i < 6000 && !fs::exists(world.downloads() / "Stalled.tar.part"); ++i)
    std::this_thread::sleep_for(10ms);
  kill(downloading, SIGKILL);
  waitpid(downloading, nullptr, 0);
  // Setting stop only after waitpid guarantees the download was cut off by the kill and not by the
  // server.
  stop = true;
  ASSERT_TRUE(fs::exists(world.downloads() / "Stalled.tar.part"));
  ASSERT_FALSE(leftovers().empty());

  struct Step {
    const char* what;
    const char* slug;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<fs::path> left;
  };
  // Each step makes a test variable deliver a signal at one step of the install. The paths in left
  // must still be there afterwards, because that run cleaned up nothing.
  const std::vector<Step> steps = {
      {"killed during the copy from an archive", "tarred", {{"ZARN_TEST_DITTO_SIGNAL", "KILL"}},
       {world.downloads() / "tarred-unpack", world.applications() / ".Tarred.app.zarn-new"}},
      {"killed during the copy from a disk image", "imaged", {{"ZARN_TEST_DITTO_SIGNAL", "KILL"}},
       {world.volumes() / "Imaged", world.applications() / ".Imaged.app.zarn-new"}},
      {"killed during the attach", "imaged", {{"ZARN_TEST_HDIUTIL_ATTACH_SIGNAL", "KILL"}},
       {world.volumes() / "Imaged"}},
      {"ended by SIGTERM during the attach", "imaged", {{"ZARN_TEST_HDIUTIL_ATTACH_SIGNAL", "TERM"}},
       {world.volumes() / "Imaged"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = world.app({"--install", s.slug}, s.env);
    // A run ended by the signal comes back with code -1 rather than an exit status.
    ASSERT_EQ(r.code, -1) << r.err;
    for (const auto& p : s.left) EXPECT_TRUE(fs::exists(p)) << p;
    // What the killed download left is gone from the first of these runs on.
    EXPECT_FALSE(fs::exists(world.downloads() / "Stalled.tar.part"));
  }
  // The attach steps leave mount records behind, so the last run must also clear those.
  EXPECT_FALSE(world.mount_records().empty());

  // This run has no signal: it must clear every earlier run's leftovers and still place Other.app.
  auto r = world.app({"--install", "other"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << r.err;
  EXPECT_TRUE(fs::exists(world.applications() / "Other.app/Contents/Info.plist"));
}

}  // namespace
