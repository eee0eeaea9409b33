// The install command's events, and two installs of the same entry at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/install_commands.hpp"
#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixture that builds a bundle with a large payload and packs it as a tar.gz served by the local
// download server. It writes a one-entry catalog pointing at that download and exports the world's
// environment for each test, so the library reads this catalog and installs into this world.
class InstallCommandTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};
  std::vector<std::string> saved;

  // The archive bytes are built before the catalog entry because the entry's size and sha256 are
  // computed from exactly the bytes the server hands out.
  void SetUp() override {
    const fs::path src = world.base() / "src";
    fs::create_directories(src);
    zt::BundleSpec spec;
    spec.bundle_id = "studio.zarn.test.app";
    zt::make_bundle(src, spec);
    // Large enough that two unserialised transfers would overlap.
    zt::write_file(src / "App.app/Contents/MacOS/payload", std::string(8 << 20, 'p'));
    const std::string bytes = zt::tar_gz_of(src);
    server.put("App.tar.gz", bytes);
    world.write_catalog(json::array({zt::download_entry(
        "app", "App",
        {{"platform", "darwin-aarch64"}, {"url", server.url("App.tar.gz")}, {"file", "App.tar.gz"},
         {"kind", "tar.gz"}, {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)},
         {"signing", "estate-notarized"}})}));
    // Each value is dereferenced before use, and overwrite is 1, so the world's settings replace
    // any inherited ones.
    for (const auto& [k, v] : world.env()) ::setenv(k.c_str(), v->c_str(), 1);
  }
  void TearDown() override {
    // Only unsets the keys; values these variables had before SetUp are not restored.
    for (const auto& [k, v] : world.env()) ::unsetenv(k.c_str());
  }
};

// The callback records each event as its name followed by the compact dump of its payload. Because
// the payload is an ordered_json, the dump keeps the order in which the keys were inserted, so the
// expected strings below pin that order (done, phase, slug, total) as well as the values.
TEST_F(InstallCommandTest, EventsCarryTheirKeysInOrder) {
  std::vector<std::string> events;
  auto r = lib::install_cmd_body("app", false, [&](const std::string& name, const nlohmann::ordered_json& p) {
    events.push_back(name + " " + p.dump());
    // Throwing on every call means each event after the first was still sent despite earlier
    // failures, which the size and last-event checks rely on.
    throw std::runtime_error("no web view");  // a failure to send does not stop the install
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["slug"], "app");
  // At least three events are expected: the preflight first, the done event last, and at least one
  // between them.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"(install-progress {"done":0,"phase":"preflight","slug":"app","total":0})");
  EXPECT_EQ(events.back(), R"(install-progress {"done":0,"phase":"done","slug":"app","total":0})");
}

// Two threads call install_cmd_body with identical arguments and no event callback. Passing means
// neither run failed, the app landed under Applications, and the archive was fetched only once.
TEST_F(InstallCommandTest, TwoRunsForTheSameEntryDoNotShareTheirFiles) {
  std::mutex mu;
  std::vector<std::string> errors;
  auto install = [&] {
    auto r = lib::install_cmd_body("app", true, nullptr);
    // Both threads may finish together, so the lock serialises pushes to errors.
    std::lock_guard lock(mu);
    if (!r) errors.push_back(r.error());
  };
  std::thread a(install), b(install);
  a.join();
  b.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(fs::exists(world.applications() / "App.app/Contents/MacOS/payload"));
  EXPECT_EQ(server.requests("App.tar.gz"), 1);  // the second run reused the first one's download
}

// The preflight body reports the Applications folder as its volume and is ok for the fixture's
// entry, and an unknown slug gets an error naming it. open_url refuses a file URL and returns JSON
// null for an https one.
TEST_F(InstallCommandTest, PreflightAndOpenUrlBodies) {
  auto p = lib::preflight_cmd_body("app");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["volume"], world.applications().string());
  EXPECT_EQ((*p)["ok"], true);
  EXPECT_EQ(lib::preflight_cmd_body("nope").error(), "no catalog entry called \"nope\"");
  EXPECT_EQ(lib::open_url_cmd_body("file:///etc/passwd").error(), "refusing to open a non-http(s) URL");
  auto o = lib::open_url_cmd_body("https://example.invalid/");
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->is_null());
}

}  // namespace
