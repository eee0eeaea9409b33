/*
 * Tests how catalog entries are paired with installed apps, and the helpers that matching uses.
 * The cases show fold trimming Unicode space and lower-casing fully, and match_entry trying
 * identifiers before names, CFBundleName and folder stem, the own name before aliases, and the
 * first path on ties. They also show that an AppIndex shared across many entries gives the same
 * answers as matching against the plain vector. The last tests cover blank identifiers, the size
 * of the built-in bundle map, and running_pattern escaping. The app and entry helpers build
 * minimal values so each case states only what it tests.
 */
#include <gtest/gtest.h>

#include "scan/scan.hpp"
#include "scan/updates.hpp"

namespace {

scan::InstalledApp app(std::string path, std::optional<std::string> id, std::optional<std::string> name) {
  // Takes the path, identifier and CFBundleName in that order and leaves the last two fields
  // empty.
  return scan::InstalledApp{std::move(path), std::move(id), std::move(name), std::nullopt, std::nullopt};
}

catalog::Entry entry(std::string id, std::string name) {
  catalog::Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  // Only id, name and mode are set; soon and bundle_ids keep their defaults.
  e.mode = "download";
  return e;
}

TEST(Fold, TrimsUnicodeSpaceAndLowerCasesFully) {
  EXPECT_EQ(scan::fold("  Foo\t"), "foo");
  // U+3000, U+00A0 and U+2028 are trimmed like ASCII space, and the ß is left unchanged.
  EXPECT_EQ(scan::fold("\u3000\u00a0Stra\u00dfe\u2028"), "stra\u00dfe");
  // The result is one code point longer than the input.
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

  // The name "Beta" would pick /A/Beta.app, but the identifier comes first. Both Alpha apps carry
  // the identifier once trimmed and case-folded, so the earlier path wins.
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
  // " beta" folds to "beta", which equals the entry name.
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
  // Without the flag, both the name and the stem "Alpha" would match.
  soon.soon = true;
  EXPECT_FALSE(scan::match_entry(soon, apps, none));
}

TEST(MatchEntry, OwnNameTriedOnEveryAppBeforeAliases) {
  const std::vector<scan::InstalledApp> apps = {
      app("/A/Moss Run.app", std::nullopt, "Moss Run"),
      app("/A/Zeta.app", std::nullopt, "Mossrun"),
  };
  // Moss Run.app comes first and an alias would reach it, but the own name "Mossrun" equals Zeta's
  // CFBundleName and is tried on every app first.
  const auto m = scan::match_entry(entry("mossrun", "Mossrun"), apps, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.path, "/A/Zeta.app");
  // The alias alone finds the first.
  const auto alias = scan::match_entry(entry("mossrun", "Unrelated"), apps, {});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->app.path, "/A/Moss Run.app");
}

// Many entries matched against one list, through one index built for all of them (as the
// shelf does) and one built per entry: both give the rule's result, in its order.
TEST(MatchEntry, OneIndexForManyEntriesKeepsTheRule) {
  const std::vector<scan::InstalledApp> apps = {
      app("/A/Early.app", "com.map.early", "Early"),
      app("/A/Foo.app", std::nullopt, "Bar"),
      app("/A/Late.app", "com.own.late", " FOO "),
      app("/A/Blank.app", std::nullopt, std::nullopt),
      app("/A/Moss Run.app", std::nullopt, "Moss Run"),
      app("/A/\u00c9clair.app", "Com.Twice ", std::nullopt),
      app("/B/Twice.app", "com.twice", "Twice"),
      app("/B/Zeta.app", std::nullopt, "Mossrun"),
  };
  // " COM.TWICE " folds to the identifier of both Éclair.app and Twice.app, so the "mapped" case
  // must pick the earlier one.
  const scan::BundleMap map = {{"both", {"com.map.early"}}, {"mapped", {" COM.TWICE "}}};
  struct Case {
    const char* what;
    catalog::Entry entry;
    std::optional<std::string> path;
    const char* matched_by;
  };
  // Takes the entry by value and returns the changed copy, so cases can be written inline.
  const auto with_ids = [](catalog::Entry e, std::vector<std::string> ids) {
    e.bundle_ids = std::move(ids);
    return e;
  };
  // Named "Early", this entry would otherwise match /A/Early.app by name.
  auto soon = entry("soon", "Early");
  soon.soon = true;
  const std::vector<Case> cases = {
      {"the first app carrying any identifier, not the first identifier's app",
       with_ids(entry("both", "x"), {"com.own.late"}), "/A/Early.app", "bundle-id"},
      {"an identifier beats an earlier app of the same name", with_ids(entry("i", "Foo"), {"COM.OWN.LATE"}),
       "/A/Late.app", "bundle-id"},
      {"two copies of one identifier: the first path", entry("mapped", "Zeta"), "/A/\u00c9clair.app", "bundle-id"},
      {"unknown identifiers fall back to names", with_ids(entry("u", "Twice"), {"com.missing"}), "/B/Twice.app",
       "bundle-name"},
      {"a folder stem before a later app's CFBundleName", entry("f", "foo"), "/A/Foo.app", "bundle-name"},
      {"CFBundleName trimmed and folded", entry("bar", "  BAR"), "/A/Foo.app", "bundle-name"},
      {"a folded stem", entry("e", "\u00e9CLAIR"), "/A/\u00c9clair.app", "bundle-name"},
      {"the own name on every app before an alias", entry("mossrun", "Mossrun"), "/B/Zeta.app", "bundle-name"},
      {"an alias when the own name finds nothing", entry("mossrun", "Unrelated"), "/A/Moss Run.app", "bundle-name"},
      {"an empty own name leaves the aliases", entry("mossrun", " "), "/A/Moss Run.app", "bundle-name"},
      {"a blank name matches no nameless app", entry("blank", "  "), std::nullopt, nullptr},
      {"nothing of the kind", with_ids(entry("n", "Nobody"), {"com.none"}), std::nullopt, nullptr},
      {"a coming-soon entry", soon, std::nullopt, nullptr},
  };
  // Built once and reused for every case, just as when many entries are matched against one list.
  const scan::AppIndex shared(apps);
  for (const auto& c : cases) {
    // Each case is checked twice, once through the index and once through the vector, against the
    // same expectation.
    for (const auto& m : {scan::match_entry(c.entry, shared, map), scan::match_entry(c.entry, apps, map)}) {
      ASSERT_EQ(m.has_value(), c.path.has_value()) << c.what;
      if (!m) continue;
      EXPECT_EQ(m->app.path, *c.path) << c.what;
      EXPECT_EQ(m->matched_by, c.matched_by) << c.what;
    }
  }
}

// A blank identifier, in the catalog or on disk, pairs nothing: the entry goes on to its name.
TEST(MatchEntry, BlankIdentifiersMatchNothing) {
  const std::vector<scan::InstalledApp> apps = {app("/A/Blank.app", " \t", "Other"),
                                                app("/A/Real.app", std::nullopt, "Real")};
  // The map gives "mapped" only an empty identifier.
  const scan::BundleMap map = {{"mapped", {""}}};
  auto own = entry("real", "Real");
  own.bundle_ids = std::vector<std::string>{" ", ""};
  // The entry's own blank identifiers and a blank mapped one are both tried. Neither may pair with
  // Blank.app's whitespace identifier, though all of them fold to empty, so each falls through to
  // the name "Real".
  for (const auto& e : {own, entry("mapped", "Real")}) {
    const auto m = scan::match_entry(e, apps, map);
    ASSERT_TRUE(m.has_value()) << e.id;
    EXPECT_EQ(m->app.path, "/A/Real.app") << e.id;
    EXPECT_EQ(m->matched_by, "bundle-name") << e.id;
  }
}

TEST(BundleMap, HoldsTwentyIds) {
  const auto map = scan::bundle_map();
  EXPECT_EQ(map.size(), 20u);
  // Every mapped entry carries exactly one identifier.
  for (const auto& [id, ids] : map) EXPECT_EQ(ids.size(), 1u) << id;
}

TEST(RunningPattern, EscapesMetacharactersAndTrailingSlashes) {
  // The dot is escaped, the trailing slash is dropped, and "/Contents/MacOS/" is appended so the
  // pattern targets executables inside the bundle.
  EXPECT_EQ(scan::running_pattern("/Applications/Foo.app/"), "/Applications/Foo\\.app/Contents/MacOS/");
  // Every metacharacter gets a backslash, a literal backslash becomes two in the pattern, and both
  // trailing slashes are removed before the suffix is added.
  EXPECT_EQ(scan::running_pattern("/A/Foo (1)+[x]{2}|^$*?\\.app//"),
            "/A/Foo \\(1\\)\\+\\[x\\]\\{2\\}\\|\\^\\$\\*\\?\\\\\\.app/Contents/MacOS/");
}

}  // namespace
