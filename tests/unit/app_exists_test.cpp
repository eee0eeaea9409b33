#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/shelf.hpp"
#include "support/bundles.hpp"
#include "support/support.hpp"

namespace {

TEST(AppExists, MatchesWithoutLiveFeeds) {
  zt::TempDir tmp;
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("ZARN_LIBRARY_CATALOG", ZARN_FIXTURES_DIR "/shelf/catalog.json", 1);
  setenv("ZARN_LIBRARY_SCAN_ROOTS", tmp.path().c_str(), 1);
  zt::make_bundle(tmp.path(), "Whatever.app", {{"CFBundleIdentifier", "studio.zarn.scribe"}});
  zt::make_bundle(tmp.path(), "Zarn Pulse.app", {{"CFBundleIdentifier", "studio.zarn.pulse"}});

  EXPECT_EQ(zarn_library_app::app_exists("scribe"), true);
  EXPECT_EQ(zarn_library_app::app_exists("tally"), false);
  EXPECT_EQ(zarn_library_app::app_exists("pulse"), false);  // coming soon: never matched
  const auto unknown = zarn_library_app::app_exists("Scribe");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no catalog entry called \"Scribe\"");
}

}  // namespace
