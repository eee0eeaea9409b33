// --install through the built executable: a Mac root with the stand-ins, a temporary HOME, a
// catalog override and a loopback download server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

// Declared here so posix_spawn below can hand the test's own environment to the spawned shell.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Catalog signing value that lets quarantine be removed when codesign and Gatekeeper both pass, as
// the first QuarantineRule case shows; any other value, or none, leaves the app quarantined with a
// warning.
const char* const kNotarized = "estate-notarized";

// gtest builds a new fixture for each TEST_F, so every test starts with its own MacWorld and
// download server, and catalogs, receipts and call logs never carry over between tests.
class InstallTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};  // any free port: downloads need not use the compiled-in one

  // A tar.gz build of the bundle, served and described by a target.
  json serve_tar(const std::string& file, const zt::BundleSpec& spec, bool with_sha = true,
                 std::optional<std::string> signing = kNotarized) {
    // The source folder is named after the served file and wiped first, so calling again with the
    // same name rebuilds the bundle from the new spec instead of merging it with the old one.
    const fs::path src = world.base() / ("src-" + file);
    fs::remove_all(src);
    fs::create_directories(src);
    zt::make_bundle(src, spec);
    const std::string bytes = zt::tar_gz_of(src);
    server.put(file, bytes);
    // The size is the exact length of the served bytes; tests that later overwrite "size" or "url"
    // rely on the rest of the target still describing a real archive.
    json t = {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file},
              {"kind", "tar.gz"}, {"size", bytes.size()}};
    // Passing with_sha false or signing as nullopt leaves the key out entirely; QuarantineRule's
    // "no signing" case shows that a missing signing key is reported as "unknown".
    if (with_sha) t["sha256"] = zt::sha256_hex(bytes);
    if (signing) t["signing"] = *signing;
    return t;
  }

  // Unlike serve_tar, the disk image target always carries a checksum and the notarized signing
  // value; the busy flag only adds a marker file to the volume's contents.
  json serve_dmg(const std::string& file, const zt::BundleSpec& spec, bool busy = false) {
    const fs::path src = world.base() / ("vol-" + file);
    fs::remove_all(src);
    fs::create_directories(src);
    zt::make_bundle(src, spec);
    // The BusyVolume test shows what this marker causes: the plain detach does not end the mount,
    // and a third hdiutil call detaches with -force.
    if (busy) zt::write_file(src / ".zarn-busy", "");
    const std::string bytes = zt::dmg_of(src);
    server.put(file, bytes);
    return {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file},
            {"kind", "dmg"},  {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)},
            {"signing", kNotarized}};
  }

  // Writes a one-entry catalog and replaces whatever was there, so a test can swap targets between
  // runs by calling it again.
  void catalog_with(const json& target, const std::string& id = "app", const std::string& name = "App") {
    world.write_catalog(json::array({zt::download_entry(id, name, target)}));
  }

  // Only the bundle id and version are set here; markers and extra contents are added per case by
  // QuarantineRule and the quarantine failure test.
  static zt::BundleSpec app_spec(std::string version = "1.0") {
    zt::BundleSpec s;
    s.bundle_id = "studio.zarn.test.app";
    s.version = std::move(version);
    return s;
  }
};

// A full tar.gz install: stdout is the JSON outcome, stderr the phase lines, and the receipt and
// tool calls are checked afterwards.
TEST_F(InstallTest, TarGzInstallsWithPhasesOutcomeAndReceipt) {
  const json target = serve_tar("App.tar.gz", app_spec());
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;

  const json out = json::parse(r.out);
  const std::string placed = (world.applications() / "App.app").string();
  const json expected = {{"slug", "app"},
                         {"installed_path", placed},
                         {"version", "1.0"},
                         {"quarantine_removed", true},
                         {"codesign_ok", true},
                         {"spctl_ok", true},
                         {"spctl_output", placed + ": accepted\nsource=Notarized Developer ID\n"
                                          "origin=Developer ID Application: Zarn Studio (ZARNTEAM01)"},
                         {"warning", nullptr}};
  // The whole outcome is compared, so any new or renamed key in the launcher's output fails this
  // check.
  EXPECT_EQ(out, expected);
  // Pretty form, keys in declaration order.
  EXPECT_EQ(r.out.substr(0, 18), "{\n  \"slug\": \"app\",");
  EXPECT_LT(r.out.find("\"installed_path\""), r.out.find("\"warning\""));

  const std::string size = std::to_string(target["size"].get<std::uint64_t>());
  const auto lines = zt::lines_of(r.err);
  // Eight is the least: preflight, the two download reports and the five-line tail; any progress
  // lines between the download reports are allowed, which is why the tail is taken from the end.
  ASSERT_GE(lines.size(), 8u) << r.err;
  EXPECT_EQ(lines[0], "preflight");
  // The first report shows 0 of the catalog size and the last the full size over itself.
  EXPECT_EQ(lines[1], "download: 0/" + size);
  EXPECT_EQ(lines[2], "download: " + size + "/" + size);
  const std::vector<std::string> tail = {"verify", "unpack", "copy", "verifying the installed copy", "done"};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), tail);

  // The archive is kept under its file name; the temporary name drops the final extension, so
  // App.tar.gz downloads to App.tar.part, and the unpack folder is removed after the copy.
  EXPECT_TRUE(fs::exists(world.downloads() / "App.tar.gz"));
  EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.part"));
  EXPECT_FALSE(fs::exists(world.downloads() / "app-unpack"));
  EXPECT_FALSE(fs::exists(fs::path(placed) / ".zarn-quarantine"));

  const json receipts = json::parse(zt::read_file(world.receipts()));
  // The receipt is keyed by slug and records the installed version together with the build values.
  EXPECT_EQ(receipts["app"], json({{"version", "1.0"}, {"build", "20"}, {"installed_build", "10"}}));
  const auto reg = world.calls("lsregister");
  // lsregister runs exactly once, with -f on the placed bundle.
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0], (std::vector<std::string>{"-f", placed}));
  const auto cs = world.calls("codesign");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0], (std::vector<std::string>{"--verify", "--deep", "--strict", "--verbose=2", placed}));
}

TEST_F(InstallTest, DiskImageIsMountedCopiedAndDetached) {
  catalog_with(serve_dmg("App.dmg", app_spec()));
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(world.applications() / "App.app/Contents/Info.plist"));
  // Mount comes straight after the phase before it and copy straight after mount, as consecutive
  // stderr lines.
  EXPECT_NE(r.err.find("\nmount\ncopy\n"), std::string::npos) << r.err;
  // Nothing stays mounted under the volumes folder once the copy is done.
  EXPECT_TRUE(fs::is_empty(world.volumes()));

  const auto calls = world.calls("hdiutil");
  ASSERT_EQ(calls.size(), 2u);
  // The attach is read-only, hidden from the Finder, skips image verification and asks for a plist
  // answer, always on the kept download.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"attach", "-nobrowse", "-readonly", "-noverify", "-plist",
                                                (world.downloads() / "App.dmg").string()}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"detach", (world.volumes() / "App").string()}));
}

TEST_F(InstallTest, BusyVolumeIsForcedOffAfterThePlainDetach) {
  catalog_with(serve_dmg("App.dmg", app_spec(), /*busy=*/true));
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto calls = world.calls("hdiutil");
  // Attach, plain detach, then the forced detach; the volumes folder still ends empty.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"detach", "-force", (world.volumes() / "App").string()}));
  EXPECT_TRUE(fs::is_empty(world.volumes()));
}

// An install killed while its disk image is attached leaves the image and its record; the next
// run detaches that mount before it attaches again, and so mounts at the same path and
// leaves nothing attached.
TEST_F(InstallTest, KilledDiskImageInstallIsCleanedUpByTheNextRun) {
  catalog_with(serve_dmg("App.dmg", app_spec()));
  // The environment variable makes the ditto under the world's root end by KILL mid-install, so no
  // clean-up inside the launcher can run.
  auto killed = world.app({"--install", "app"}, {{"ZARN_TEST_DITTO_SIGNAL", "KILL"}});
  // -1 is the code the signal tests below also expect for a run ended by a signal.
  ASSERT_EQ(killed.code, -1) << killed.err;
  const fs::path mount = world.volumes() / "App";
  ASSERT_TRUE(fs::exists(mount / "App.app"));
  const auto records = world.mount_records();
  // One mount record is left, naming the image and its mount point, and the next run reads it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::parse(zt::read_file(records[0])),
            json({{"image", (world.downloads() / "App.dmg").string()}, {"mount_point", mount.string()}}));

  // Clears the first run's log so that only the second run's hdiutil calls are counted.
  world.clear_calls();
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(world.applications() / "App.app/Contents/Info.plist"));
  EXPECT_TRUE(fs::is_empty(world.volumes()));
  EXPECT_TRUE(world.mount_records().empty());
  // The start's clean-up asks what is attached from the download folder's images.
  const auto calls = world.calls("hdiutil");
  // Four calls: info to see what is attached, detach of the leftover mount, the new attach, and
  // the detach after the copy.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"info", "-plist"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"detach", mount.string()}));
  EXPECT_EQ(calls[2][0], "attach");
  EXPECT_EQ(calls[3], (std::vector<std::string>{"detach", mount.string()}));
}

// SIGTERM, SIGINT, SIGHUP or SIGQUIT while the image is attached: the image is detached, then
// the process ends by that signal.
TEST_F(InstallTest, EndingSignalDetachesTheDiskImageFirst) {
  catalog_with(serve_dmg("App.dmg", app_spec()));
  for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    // The world is shared across the four signals, so each iteration clears the call log first.
    world.clear_calls();
    auto r = world.app({"--install", "app"}, {{"ZARN_TEST_DITTO_SIGNAL", sig}});
    EXPECT_EQ(r.code, -1) << r.err;
    EXPECT_TRUE(fs::is_empty(world.volumes()));
    EXPECT_TRUE(world.mount_records().empty());
    EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
    const auto calls = world.calls("hdiutil");
    // Only attach and one detach: the detach is the launcher's response to the signal, done before
    // the process ends.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"detach", (world.volumes() / "App").string()}));
  }
}

// SIGTERM, SIGINT, SIGHUP or SIGQUIT while the copy tool runs: the process ends by that signal
// only once the copy tool is gone, with its hidden copy, and the image is detached.
TEST_F(InstallTest, EndingSignalDuringTheCopyEndsTheCopyToolFirst) {
  catalog_with(serve_dmg("App.dmg", app_spec()));
  // The hidden name the copy is made under before it is moved into place.
  const fs::path hidden = world.applications() / ".App.app.zarn-new";
  // The copy tool, once its copy is made; its parent is the launcher.
  auto copy_tool = [&]() -> pid_t {
    // Scans /proc for a process whose command line contains the ditto path under the world's root,
    // so unrelated ditto processes are ignored.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string cmd = zt::read_file(e.path() / "cmdline");
      if (cmd.find((world.root() / "usr/bin/ditto").string()) == std::string::npos) continue;
      const std::string stat = zt::read_file(e.path() / "stat");
      const auto close = stat.rfind(')');
      // The stat line reads "pid (comm) state ppid ..."; rfind takes the last ")" in case comm
      // holds one, and close + 4 skips ") ", the state letter and a space, so "123 (ditto) S 456"
      // yields 456, the parent.
      if (close != std::string::npos) return std::stoi(stat.substr(close + 4));
    }
    return -1;
  };
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    zt::RunResult r;
    std::thread install([&] {
      // The hold path points at a file nothing creates, so the copy tool stays running after its
      // copy until the signal ends things.
      r = world.app({"--install", "app"}, {{"ZARN_TEST_DITTO_HOLD_FOR", (world.base() / "never").string()}});
    });
    pid_t launcher = -1;
    // Polls every 50 ms for at most 600 rounds, about 30 seconds, until the copy tool's parent is
    // known and the hidden copy holds its Info.plist.
    for (int i = 0; i < 600 && (launcher <= 0 || !fs::exists(hidden / "Contents/Info.plist")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      launcher = copy_tool();
    }
    // The signal goes to the launcher, not to the copy tool; the test then checks the launcher
    // took the copy tool down before ending itself.
    if (launcher > 0) kill(launcher, sig);
    install.join();
    ASSERT_GT(launcher, 0) << r.err;
    EXPECT_EQ(r.code, -1) << r.err;
    // A -1 here means no process with the ditto path is left, so the copy tool did not outlive the
    // run.
    EXPECT_EQ(copy_tool(), -1) << "the copy tool outlived the launcher";
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_TRUE(fs::is_empty(world.volumes()));
    EXPECT_TRUE(world.mount_records().empty());
  }
}

TEST_F(InstallTest, DiskImageWithoutAppIsDetachedAndReported) {
  const fs::path src = world.base() / "empty-vol";
  fs::create_directories(src);
  zt::write_file(src / "README", "nothing here");
  const std::string bytes = zt::dmg_of(src);
  server.put("Empty.dmg", bytes);
  // A darwin-x86_64 target, and the volume holds only a README, so the install gets as far as
  // mounting before it fails.
  catalog_with({{"platform", "darwin-x86_64"}, {"url", server.url("Empty.dmg")}, {"file", "Empty.dmg"},
                {"kind", "dmg"}, {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)}});
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(zt::lines_of(r.err).back(), "install failed: no .app inside the disk image");
  EXPECT_TRUE(fs::is_empty(world.volumes()));
  // The failure still detaches the volume, and the download itself is kept.
  EXPECT_TRUE(fs::exists(world.downloads() / "Empty.dmg"));
}

TEST_F(InstallTest, KeptDownloadWithMatchingChecksumIsReusedWithoutRequest) {
  catalog_with(serve_tar("App.tar.gz", app_spec()));
  // The first run fetches once; the forced second run must not add a request.
  ASSERT_EQ(world.app({"--install", "app"}).code, 0);
  ASSERT_EQ(server.requests("App.tar.gz"), 1);

  auto r = world.app({"--install", "app", "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.requests("App.tar.gz"), 1);
  const auto lines = zt::lines_of(r.err);
  ASSERT_GE(lines.size(), 3u);
  // No download lines at all: the kept file's checksum matched, so the run goes from preflight
  // straight to verify.
  EXPECT_EQ((std::vector<std::string>(lines.begin(), lines.begin() + 3)),
            (std::vector<std::string>{"preflight", "verify", "unpack"}));
}

TEST_F(InstallTest, KeptDownloadWithoutPublishedChecksumIsFetchedAgain) {
  zt::LoopbackServer storage;  // the release storage publishes no checksum beside the feed
  // Every path answers 404, so no checksum can come from the release storage either.
  storage.raw().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const auto storage_serving = storage.start();
  catalog_with(serve_tar("App.tar.gz", app_spec(), /*with_sha=*/false));
  fs::create_directories(world.downloads());
  // Bytes already kept under the download name; without any checksum they cannot be trusted, so
  // they are fetched again, one request.
  zt::write_file(world.downloads() / "App.tar.gz", "stale bytes");
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.requests("App.tar.gz"), 1);
  EXPECT_EQ(json::parse(r.out)["warning"],
            "no published checksum for this artifact — integrity rests on the code signature check");
}

TEST_F(InstallTest, ChecksumMismatchDiscardsTheDownload) {
  // One value is well-formed hex that does not match; the other is only blanks, which counts as a
  // mismatch here rather than as a missing checksum.
  for (const std::string& bad : {std::string(64, 'a'), std::string("   ")}) {
    json target = serve_tar("App.tar.gz", app_spec());
    target["sha256"] = bad;
    catalog_with(target);
    auto r = world.app({"--install", "app"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(zt::lines_of(r.err).back(),
              "install failed: sha256 does not match the published checksum — the download was discarded");
    // The mismatching download is deleted, and no app is placed.
    EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.gz"));
    EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
  }
}

TEST_F(InstallTest, ChecksumInOtherCaseWithBlanksMatches) {
  json target = serve_tar("App.tar.gz", app_spec());
  std::string sha = target["sha256"];
  // Uppercases the real checksum and then wraps it in spaces and a newline; the comparison must
  // ignore case and surrounding whitespace.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  target["sha256"] = "  " + sha + "\n";
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(InstallTest, DiskImageWithoutChecksumIsRefusedBeforeAnythingIsTouched) {
  zt::LoopbackServer storage;  // the release storage publishes no checksum beside the feed
  storage.raw().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const auto storage_serving = storage.start();
  json target = serve_dmg("App.dmg", app_spec());
  target.erase("sha256");
  catalog_with(target);
  fs::create_directories(world.downloads());
  // A kept file whose contents must survive the refusal unchanged.
  zt::write_file(world.downloads() / "App.dmg", "kept");
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  // The only phase line before the failure is preflight, and the server sees no request.
  EXPECT_EQ(r.err, "preflight\ninstall failed: no published sha256 for this download — refusing to install it\n");
  EXPECT_EQ(zt::read_file(world.downloads() / "App.dmg"), "kept");
  EXPECT_EQ(server.requests("App.dmg"), 0);
}

TEST_F(InstallTest, NotEnoughSpaceStopsAfterThePreflight) {
  json target = serve_tar("App.tar.gz", app_spec());
  // Shifting 1 by 62 gives a size no test disk can hold.
  target["size"] = std::uint64_t{1} << 62;  // 4 EiB
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  const std::string prefix =
      "preflight\ninstall failed: needs 8388608.0 TB free on " + world.applications().string() + ", only ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_TRUE(r.err.ends_with(" available\n"));
  EXPECT_EQ(server.requests("App.tar.gz"), 0);
  // The refusal comes before the download folder is even created.
  EXPECT_FALSE(fs::exists(world.downloads()));
}

TEST_F(InstallTest, BodyCutShortIsAFailedTransferThatKeepsWhatArrived) {
  json target = serve_tar("App.tar.gz", app_spec());
  // The server is given 1000 bytes and the figure 5000; the catalog size is set to that figure on
  // the next line.
  server.put_truncated("App.tar.gz", std::string(1000, 'x'), 5000);
  target["size"] = 5000;
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  // A failure while reading the body: the client's text alone, the temporary file kept.
  const std::string last = zt::lines_of(r.err).back();
  EXPECT_TRUE(last.starts_with("install failed: ")) << r.err;
  // A failure while reading the body carries no "download failed: " prefix, which tells it apart
  // from a request that fails before the body, checked below.
  EXPECT_FALSE(last.starts_with("install failed: download failed: ")) << r.err;
  EXPECT_EQ(zt::read_file(world.downloads() / "App.tar.part"), std::string(1000, 'x'));
  EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.gz"));
  EXPECT_FALSE(fs::exists(world.applications() / "App.app"));

  // A request that fails before the body starts leaves nothing.
  fs::remove(world.downloads() / "App.tar.part");
  // A path the server does not have, so the request fails before any body arrives and no part file
  // is made.
  target["url"] = server.url("missing.tar.gz");
  catalog_with(target);
  r = world.app({"--install", "app"});
  EXPECT_TRUE(zt::lines_of(r.err).back().starts_with("install failed: download failed: ")) << r.err;
  EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.part"));
}

// A server that sends more than the size whose free space was checked is cut off there: an
// endless stream and a body announced larger than stated both end with the temporary file
// removed, before more than the stated size is on disk.
TEST_F(InstallTest, BodyLargerThanTheStatedSizeIsCutOffAndDiscarded) {
  // Written by the server's handler thread and read after the server stops.
  std::atomic<std::uint64_t> sent{0};
  server.server().get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      // Bounded, so that a client that never stops fails the test instead of filling the disk.
      if (sent > (64u << 20)) return false;
      const std::string chunk(64 * 1024, 'x');
      sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // A plain 1 MiB body, which already goes well past the stated size.
  server.put("Big.tar.gz", std::string(1 << 20, 'y'));
  json target = serve_tar("App.tar.gz", app_spec());
  // Both URLs send far more than 10 bytes, so the client must stop at the stated size and delete
  // what it wrote.
  target["size"] = 10;
  for (const std::string& url : {server.server().origin() + "/endless", server.url("Big.tar.gz")}) {
    SCOPED_TRACE(url);
    target["url"] = url;
    catalog_with(target);
    auto r = world.app({"--install", "app"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(zt::lines_of(r.err).back(),
              "install failed: download failed: the server sent more than the 10 bytes stated for this "
              "download \u2014 it was discarded");
    EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.part"));
    EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.gz"));
    EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
  }
  server.server().stop();  // its handler counts in `sent`
  // Staying under the cap shows the client stopped reading instead of draining the endless stream.
  EXPECT_LT(sent.load(), 64u << 20);
}

TEST_F(InstallTest, ExistingAppNeedsForceAndIsReplacedWithoutHiddenCopies) {
  catalog_with(serve_tar("App.tar.gz", app_spec("1.0")));
  ASSERT_EQ(world.app({"--install", "app"}).code, 0);

  // A second version under a new file name, so no kept download is reused.
  catalog_with(serve_tar("App2.tar.gz", app_spec("2.0")));
  auto refused = world.app({"--install", "app"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(zt::lines_of(refused.err).back(),
            "install failed: " + (world.applications() / "App.app").string() + " already exists");
  // The refusal comes before unpacking, so no unpack folder is left.
  EXPECT_FALSE(fs::exists(world.downloads() / "app-unpack"));

  // What stands at a hidden name without a record of this launcher is nobody's leftover to
  // remove: the placement stops, and both stay as they were.
  const fs::path fresh = world.applications() / ".App.app.zarn-new";
  // A directory at the hidden new name with no record from this launcher; it blocks even a forced
  // install and is left as it was.
  fs::create_directories(fresh / "stale");
  auto in_the_way = world.app({"--install", "app", "--force"});
  EXPECT_EQ(in_the_way.code, 1);
  EXPECT_EQ(zt::lines_of(in_the_way.err).back(),
            "install failed: " + fresh.string() +
                " is in the way and no install of this launcher left it there — nothing was installed");
  EXPECT_TRUE(fs::is_directory(fresh / "stale"));
  fs::remove_all(fresh);
  // A leftover at the hidden old name does not stop the install and is not removed: the listing
  // below still shows it, contents and all.
  fs::create_directories(world.applications() / ".App.app.zarn-old/stale");
  auto r = world.app({"--install", "app", "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["version"], "2.0");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".App.app.zarn-old", "App.app"}));
  EXPECT_TRUE(fs::is_directory(world.applications() / ".App.app.zarn-old/stale"));
}

TEST_F(InstallTest, RunningAppIsNotReplaced) {
  catalog_with(serve_tar("App.tar.gz", app_spec()));
  ASSERT_EQ(world.app({"--install", "app"}).code, 0);
  const std::string exe = (world.applications() / "App.app/Contents/MacOS/App").string();
  pid_t pid = 0;
  // Runs the bundle's executable as a shell script, so a live process has that path on its command
  // line while the install runs.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(exe.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  auto r = world.app({"--install", "app", "--force"});
  // The process is ended only after the install attempt, so it is running during the whole check.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "install failed: App is running (" + (world.applications() / "App.app").string() +
                       ") — quit it first; the Library never replaces a running app\n");
}

// One row of the quarantine table: markers and xattr_mode go into the bundle, and removed and
// warning are the outcome expected back.
struct QuarantineCase {
  std::string label;
  std::optional<std::string> signing;
  std::vector<std::string> markers;
  std::string xattr_mode;
  bool removed;
  std::optional<std::string> warning;
};

TEST_F(InstallTest, QuarantineRule) {
  const std::string ask = ". macOS will ask before the first launch.";
  const std::vector<QuarantineCase> cases = {
      {"notarized, both checks pass", kNotarized, {}, "", true, std::nullopt},
      {"removal failed yet attribute gone", kNotarized, {}, "gone", true, std::nullopt},
      {"removal claimed but attribute stays", kNotarized, {}, "lie", false,
       "the quarantine flag could not be removed — macOS will ask before the first launch"},
      {"signed, not notarized", "estate-signed", {}, "", false,
       "left quarantined: catalog signing is estate-signed, codesign ok, Gatekeeper accepted" + ask},
      {"no signing", std::nullopt, {}, "", false,
       "left quarantined: catalog signing is unknown, codesign ok, Gatekeeper accepted" + ask},
      {"codesign fails", kNotarized, {".zarn-codesign-fail"}, "", false,
       "left quarantined: catalog signing is estate-notarized, codesign FAILED, Gatekeeper accepted" + ask},
      {"Gatekeeper rejects", kNotarized, {".zarn-spctl-reject"}, "", false,
       "left quarantined: catalog signing is estate-notarized, codesign ok, Gatekeeper REJECTED" + ask},
  };
  // Each case serves its own file name, so the previous case's kept download, already matching its
  // checksum, is never reused.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    // Removing the placed app lets each case install without --force.
    fs::remove_all(world.applications() / "App.app");
    auto spec = app_spec();
    spec.markers = c.markers;
    // An empty mode adds no file, so the xattr behaviour is left at its default.
    if (!c.xattr_mode.empty()) spec.contents[".zarn-xattr-mode"] = c.xattr_mode;
    catalog_with(serve_tar("App-" + std::to_string(i) + ".tar.gz", spec, true, c.signing));
    auto r = world.app({"--install", "app"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json out = json::parse(r.out);
    EXPECT_EQ(out["quarantine_removed"], c.removed);
    EXPECT_EQ(out["warning"], c.warning ? json(*c.warning) : json(nullptr));
    // The quarantine marker stays in the bundle exactly when removal did not succeed.
    EXPECT_EQ(fs::exists(world.applications() / "App.app/.zarn-quarantine"), !c.removed);
  }
}

TEST_F(InstallTest, QuarantineRemovalFailureKeepsTheAppWithoutReceipt) {
  auto spec = app_spec();
  // The "keep" mode, unlike the table's modes, makes the install itself fail.
  spec.contents[".zarn-xattr-mode"] = "keep";
  catalog_with(serve_tar("App.tar.gz", spec));
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  // The tool's standard error, unchanged (its own newline included).
  EXPECT_TRUE(r.err.ends_with("\ninstall failed: xattr: [Errno 1] Operation not permitted: '" +
                              (world.applications() / "App.app").string() + "'\n\n"))
      << r.err;
  // The failed removal leaves the copied app in place but writes no receipt.
  EXPECT_TRUE(fs::exists(world.applications() / "App.app"));
  EXPECT_FALSE(fs::exists(world.receipts()));
}

TEST_F(InstallTest, EntryAndTargetFailures) {
  // A web-mode entry with no download target at all.
  json web = {{"id", "site"}, {"name", "Site"}, {"kind", "app"}, {"mode", "web"}, {"soon", false},
              {"url", "https://example.invalid/"}};
  // A download entry whose only target is for Windows.
  json windows = zt::download_entry("win", "Win", {{"platform", "windows-x86_64"}, {"kind", "exe"}, {"url", "x"}});
  world.write_catalog(json::array({web, windows}));
  EXPECT_EQ(world.app({"--install", "nope"}).err, "install failed: no catalog entry called \"nope\"\n");
  EXPECT_EQ(world.app({"--install", "site"}).err, "install failed: Site has no macOS build to install\n");
  EXPECT_EQ(world.app({"--install", "win"}).err, "install failed: Win has no macOS build to install\n");
  // The slug is whatever follows the verb.
  EXPECT_EQ(world.app({"--install", "--force"}).err, "install failed: no catalog entry called \"--force\"\n");
}

TEST_F(InstallTest, SizeComesFromTheServerWhenTheCatalogHasNone) {
  json target = serve_tar("App.tar.gz", app_spec());
  const std::string size = std::to_string(target["size"].get<std::uint64_t>());
  target.erase("size");
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = zt::lines_of(r.err);
  // With no catalog size, the first download report has no counts at all, and the final report
  // takes the server's size.
  EXPECT_EQ(lines[1], "download");  // no catalog size for the first report
  EXPECT_EQ(lines[2], "download: " + size + "/" + size);

  // A path the server lacks, so the size request gets no size and the run stops after the
  // preflight.
  target["url"] = server.url("missing.tar.gz");
  catalog_with(target);
  fs::remove_all(world.applications() / "App.app");
  r = world.app({"--install", "app"});
  EXPECT_EQ(r.err, "preflight\ninstall failed: neither the feed nor the server states a size for this download\n");
}

TEST_F(InstallTest, OnlyHttpAndHttpsAreFetchedAlsoOnRedirects) {
  const fs::path secret = world.base() / "secret.tar.gz";
  zt::write_file(secret, "local file");
  // Redirects a normal HTTP request to a local file.
  server.server().get("/hop", [secret](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file://" + secret.string());
  });
  json target = serve_tar("App.tar.gz", app_spec());
  for (const std::string& url : {server.server().origin() + "/hop", "file://" + secret.string()}) {
    SCOPED_TRACE(url);
    target["url"] = url;
    catalog_with(target);
    auto r = world.app({"--install", "app"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(zt::lines_of(r.err).back().starts_with("install failed: download failed: ")) << r.err;
    EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.gz"));
  }
  // The size request keeps to the same rule.
  target.erase("size");
  catalog_with(target);
  EXPECT_EQ(world.app({"--install", "app"}).err,
            "preflight\ninstall failed: neither the feed nor the server states a size for this download\n");
}

TEST_F(InstallTest, ChecksumPublishedBesideTheFeedIsUsed) {
  json target = serve_dmg("App.dmg", app_spec());
  const std::string sha = target["sha256"];
  target.erase("sha256");
  catalog_with(target);
  // The maker's manifest on the release storage (the test build's compiled-in address).
  std::mutex mu;
  std::string asked;  // under `mu`
  zt::LoopbackServer storage;
  storage.raw().Get(R"(/v0/b/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      asked = req.path;
    }
    json manifest = {{"release", {{"version", "1.0"}}},
                     {"delivery", {{"targets", {{"darwin-aarch64", {{"sha256", sha}}}}}}}};
    res.set_content(manifest.dump(), "application/json");
  });
  const auto storage_serving = storage.start();
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A checksum found this way counts as published, so no warning is given.
  EXPECT_EQ(json::parse(r.out)["warning"], nullptr);
  // Locked before reading asked, because the handler wrote it on another thread.
  std::lock_guard lock(mu);
  EXPECT_NE(asked.find("library.json"), std::string::npos) << asked;
}

TEST_F(InstallTest, TargetWithoutFileIsKeptUnderTheSlug) {
  json target = serve_tar("App.tar.gz", app_spec());
  target.erase("file");
  catalog_with(target);
  auto r = world.app({"--install", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The kept download is named from the slug, and the test expects app.dmg here even though the
  // target is a tar.gz.
  EXPECT_TRUE(fs::exists(world.downloads() / "app.dmg"));
}

TEST_F(InstallTest, ArchiveMembersCannotLeaveTheUnpackFolder) {
  // An archive with a member that climbs out with ".." is refused by tar; nothing lands outside.
  const fs::path src = world.base() / "evil";
  // The bundle is built one level down so that "../escaped" from inner names a file beside it.
  fs::create_directories(src / "inner");
  zt::make_bundle(src / "inner", app_spec());
  zt::write_file(src / "escaped", "x");
  const fs::path archive = world.base() / "evil.tar.gz";
  // -P keeps the ".." in the member name instead of stripping it, so the archive really holds a
  // member that climbs out.
  auto t = zt::run("/usr/bin/tar", {"-czPf", archive.string(), "-C", (src / "inner").string(), "App.app", "../escaped"});
  ASSERT_EQ(t.code, 0) << t.err;
  const std::string bytes = zt::read_file(archive);
  server.put("Evil.tar.gz", bytes);
  catalog_with({{"platform", "darwin-aarch64"}, {"url", server.url("Evil.tar.gz")}, {"file", "Evil.tar.gz"},
                {"kind", "tar.gz"}, {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)}});
  auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  // The tar failure is reported as its own line, and the later check finds tar's own "Member name
  // contains '..'" text inside it.
  EXPECT_NE(r.err.find("\ninstall failed: tar failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Member name contains '..'"), std::string::npos) << r.err;
  // The climbing member never lands in the download folder, and no app is placed.
  EXPECT_FALSE(fs::exists(world.downloads() / "escaped"));
  EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
}

}  // namespace
