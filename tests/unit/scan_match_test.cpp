#include <gtest/gtest.h>

#include "scan/scan.hpp"
#include "scan/updates.hpp"

namespace {

scan::InstalledApp app(std::string path, std::optional<std::string> id, std::optional<std::string> name) {
  return scan::InstalledApp{std::move(path), std::move(id), std::move(name), std::nullopt, std::nullopt};
}

catalog::Entry entry(std::string id, std::string name) {
  catalog::Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.mode = "download";
  return e;
}

TEST(Fold, TrimsUnicodeSpaceAndLowerCasesFully) {
  EXPECT_EQ(scan::fold("  Foo\t"), "foo");
  EXPECT_EQ(scan::fold("\u3000\u00a0Stra\u00dfe\u2028"), "stra\u00dfe");
  EXPECT_EQ(scan::fold("\u0130stanbul"), "i\u0307stanbul");  // full mapping: two code points
  EXPECT_EQ(scan::fold("\u00c9COLE"), "\u00e9cole");
  EXPECT_EQ(scan::fold("   "), "");
}

TEST(MatchEntry, IdentifiersBeforeNamesAndFirstPathWins) {
  const std::vector<scan::InstalledApp> apps = {
      app("/A/Alpha.app", "Com.Example.ALPHA ", "Other"),
      app("/A/Beta.app", std::nullopt, " beta"),
      app("/B/Alpha.app", "com.example.alpha", "Alpha"),
      app("/B/Gamma.app", "x.y", "Not Gamma"),
  };
  const scan::BundleMap none;

  auto e = entry("alpha", "Beta");
  e.bundle_ids = std::vector<std::string>{"com.example.alpha"};
  auto m = scan::match_entry(e, apps, none);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/A/Alpha.app");
  EXPECT_EQ(m->matched_by, "bundle-id");

  // Unknown identifier: falls back to the name, CFBundleName before the folder stem.
  e.bundle_ids = std::vector<std::string>{"com.example.missing"};
  m = scan::match_entry(e, apps, none);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/A/Beta.app");
  EXPECT_EQ(m->matched_by, "bundle-name");

  // Folder stem when CFBundleName differs.
  m = scan::match_entry(entry("g", "GAMMA"), apps, none);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/B/Gamma.app");

  // Identifiers from the bundle map.
  const scan::BundleMap map = {{"x", {" X.Y "}}};
  m = scan::match_entry(entry("x", ""), apps, map);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/B/Gamma.app");
  EXPECT_EQ(m->matched_by, "bundle-id");

  // No name, no identifier: nothing.
  EXPECT_FALSE(scan::match_entry(entry("nobody", "  "), apps, none));

  // A coming-soon entry never matches.
  auto soon = entry("alpha", "Alpha");
  soon.soon = true;
  EXPECT_FALSE(scan::match_entry(soon, apps, none));
}

TEST(MatchEntry, OwnNameTriedOnEveryAppBeforeAliases) {
  const std::vector<scan::InstalledApp> apps = {
      app("/A/Moss Run.app", std::nullopt, "Moss Run"),
      app("/A/Zeta.app", std::nullopt, "Mossrun"),
  };
  const auto m = scan::match_entry(entry("mossrun", "Mossrun"), apps, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/A/Zeta.app");
  // The alias alone finds the first.
  const auto alias = scan::match_entry(entry("mossrun", "Unrelated"), apps, {});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->app.path, "/A/Moss Run.app");
}

TEST(BundleMap, HoldsTwentyIds) {
  const auto map = scan::bundle_map();
  EXPECT_EQ(map.size(), 20u);
  for (const auto& [id, ids] : map) EXPECT_EQ(ids.size(), 1u) << id;
}

TEST(RunningPattern, EscapesMetacharactersAndTrailingSlashes) {
  EXPECT_EQ(scan::running_pattern("/Applications/Foo.app/"), "/Applications/Foo\\.app/Contents/MacOS/");
  EXPECT_EQ(scan::running_pattern("/A/Foo (1)+[x]{2}|^$*?\\.app//"),
            "/A/Foo \\(1\\)\\+\\[x\\]\\{2\\}\\|\\^\\$\\*\\?\\\\\\.app/Contents/MacOS/");
}

}  // namespace
