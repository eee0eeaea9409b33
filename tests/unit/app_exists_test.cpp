/*
 * Checks that catalog apps are found by their bundle identifier in the scan roots, and that the
 * shelf's compact JSON equals its pretty form once reparsed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/shelf.hpp"
#include "support/bundles.hpp"
#include "support/support.hpp"

namespace {

TEST(AppExists, MatchesWithoutLiveFeeds) {
  zt::TempDir tmp;
  // HOME, the catalog and the scan roots point at the temp dir or fixtures, so no real installs
  // are seen.
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("ZARN_LIBRARY_CATALOG", ZARN_FIXTURES_DIR "/shelf/catalog.json", 1);
  setenv("ZARN_LIBRARY_SCAN_ROOTS", tmp.path().c_str(), 1);
  zt::make_bundle(tmp.path(), "Whatever.app", {{"CFBundleIdentifier", "studio.zarn.scribe"}});
  zt::make_bundle(tmp.path(), "Zarn Pulse.app", {{"CFBundleIdentifier", "studio.zarn.pulse"}});

  EXPECT_EQ(lib::app_exists("scribe"), true);
  EXPECT_EQ(lib::app_exists("tally"), false);
  EXPECT_EQ(lib::app_exists("pulse"), false);  // coming soon: never matched
  // Names match case-sensitively: "Scribe" has no entry and yields an error rather than false.
  const auto unknown = lib::app_exists("Scribe");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no catalog entry called \"Scribe\"");

  // The page reply: the same document as the command line's, without blanks between tokens.
  setenv("ZARN_LIBRARY_NO_LIVE", "", 1);
  const auto shelf = lib::shelf();
  const std::string compact = lib::shelf_compact_json(shelf);
  EXPECT_TRUE(compact.starts_with(R"({"catalog":{"schema":1,"generated_at":)")) << compact.substr(0, 60);
  EXPECT_NE(compact.find(R"("installed_count":1,"live":{"canvas":{"source":"catalog",)"), std::string::npos);
  EXPECT_TRUE(compact.ends_with(R"("live_count":0,"untracked":[]})"));
  // Reparsing the pretty form with ordered_json and dumping it must give the compact text byte for
  // byte, key order included.
  EXPECT_EQ(nlohmann::ordered_json::parse(lib::shelf_pretty_json(shelf)).dump(), compact);
}

}  // namespace
