/*
 * Exercises the catalog's live-feed code: how an entry's feed URL, kind and slug are resolved, how
 * kind words and file names map to kinds, and how parse_live reads the two manifest shapes (the
 * plug-in's latest.json and the library.json with release and delivery). The target helper fills
 * every field of a catalog target, so a field missing from a parsed target shows which catalog
 * values each parser carries over and which it never takes. All storage URLs are built on the
 * shared kBase prefix.
 */
#include <gtest/gtest.h>

#include "catalog/live.hpp"

namespace {

using catalog::FeedKind;
using catalog::Target;

// Every optional field is filled, so a field that comes back empty shows the parser chose not to
// carry it over.
Target target(std::string platform, std::optional<std::string> url, std::optional<std::string> kind = "tar.gz") {
  Target t;
  t.platform = std::move(platform);
  t.url = std::move(url);
  t.kind = std::move(kind);
  t.label = "Apple silicon";
  t.size = 1234;
  t.sha256 = "catalog-sha";
  t.signing = "estate-notarized";
  t.team_id = "TEAM";
  t.notarized = true;
  t.note = "n";
  return t;
}

// Object URLs append the slug, an encoded slash, the file name and "?alt=media" to this base.
const std::string kBase = "http://127.0.0.1:47801/v0/b/zarn-test-bucket/o/desktop-releases%2F";

TEST(LiveFeed, StorageBase) {
  EXPECT_EQ(catalog::release_storage_base(), kBase);
  // The slug is not encoded: its space stays as it is.
  EXPECT_EQ(catalog::storage_object_url("x y", "library.json"), kBase + "x y%2Flibrary.json?alt=media");
}

TEST(LiveFeed, ResolutionOrder) {
  catalog::Entry e;
  e.id = "app";
  e.mode = "download";
  catalog::UpdateInfo u;
  u.feed = "library";
  u.slug = "x";
  e.update = u;
  // With only update info, the feed is the library kind at the storage URL built from update.slug.
  auto f = catalog::resolve_feed(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->url, kBase + "x%2Flibrary.json?alt=media");
  EXPECT_EQ(f->kind, FeedKind::library);

  // A feed reference with a kind word, even padded and capitalised, wins over update.feed_url; its
  // blank slug falls back to the entry id, and its third string does not change the URL here.
  e.feed = catalog::FeedRef{" Latest ", "   ", "http://elsewhere/feed.json"};
  e.update->feed_url = "https://fallback.example/latest.json";
  f = catalog::resolve_feed(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FeedKind::plugin);
  EXPECT_EQ(f->slug, "app");  // blank feed slug: the id, not update.slug
  EXPECT_EQ(f->url, kBase + "app%2Flatest.json?alt=media");

  // An all-empty feed reference falls back to update.feed_url and update.slug.
  e.feed = catalog::FeedRef{std::nullopt, std::nullopt, std::nullopt};
  f = catalog::resolve_feed(e);
  EXPECT_EQ(f->url, "https://fallback.example/latest.json");
  EXPECT_EQ(f->slug, "x");

  // Unknown kind words, self-updating through its first Mac target.
  catalog::Entry s;
  s.id = "s";
  s.mode = "download";
  s.feed = catalog::FeedRef{"weird", " keep ", std::nullopt};
  s.targets = std::vector<Target>{target("darwin-aarch64", "u")};
  f = catalog::resolve_feed(s);
  EXPECT_EQ(f->kind, FeedKind::plugin);
  // A slug that is not blank is used as it is, spaces included.
  EXPECT_EQ(f->slug, " keep ");
  EXPECT_EQ(f->url, kBase + " keep %2Flatest.json?alt=media");

  s.mode = "web";
  // An entry in "web" mode resolves to no feed.
  EXPECT_FALSE(catalog::resolve_feed(s));
}

TEST(LiveFeed, FeedKindWords) {
  // Kind words are trimmed and matched ignoring case; "plain" also means library, and a prefix
  // like "lib" matches nothing.
  EXPECT_EQ(catalog::feed_kind(" PLAIN "), FeedKind::library);
  EXPECT_EQ(catalog::feed_kind("library"), FeedKind::library);
  EXPECT_EQ(catalog::feed_kind("latest"), FeedKind::plugin);
  EXPECT_EQ(catalog::feed_kind(catalog::kPluginFeedKeyword), FeedKind::plugin);
  EXPECT_FALSE(catalog::feed_kind("lib"));
}

TEST(LiveFeed, KindFromFileAndJsonStr) {
  // The suffix match ignores case and works on a bare ".dmg"; a plain ".gz" has no kind.
  EXPECT_EQ(catalog::kind_from_file(std::string("App.TAR.GZ")), "tar.gz");
  EXPECT_EQ(catalog::kind_from_file(std::string(".dmg")), "dmg");
  EXPECT_EQ(catalog::kind_from_file(std::string("x.AppImage")), "appimage");
  EXPECT_FALSE(catalog::kind_from_file(std::string("app.gz")));
  EXPECT_FALSE(catalog::kind_from_file(std::nullopt));

  // json_str gives numbers as their text ("7.0" stays "7.0") and trims strings; a blank string, a
  // boolean or null gives nothing.
  EXPECT_EQ(catalog::json_str(nlohmann::json(2)), "2");
  EXPECT_EQ(catalog::json_str(nlohmann::json::parse("7.0")), "7.0");
  EXPECT_EQ(catalog::json_str(nlohmann::json(" 1.2 ")), "1.2");
  EXPECT_FALSE(catalog::json_str(nlohmann::json("  ")));
  EXPECT_FALSE(catalog::json_str(nlohmann::json(true)));
  EXPECT_FALSE(catalog::json_str(nullptr));
}

TEST(LiveFeed, PluginManifest) {
  const std::string feed = R"({
    "version": 2, "notes": " hi ", "pub_date": "2026-01-01",
    "platforms": {
      "windows-x86_64": {"url": "https://h/w.msi"},
      "darwin-x86_64": {"url": "https://h/o/desktop-releases%2Fapp%2FMy%20App.app.tar.gz?alt=media",
                         "sha256": " abc ", "size": 3.5, "signature": "sig"},
      "darwin-aarch64": {"url": "https://h/o/dir/", "size": 77},
      "linux": {"sha256": "no url"}
    }})";
  const std::vector<Target> cat = {target("darwin-aarch64", "https://cat/x.dmg", "dmg")};
  auto r = catalog::parse_live(FeedKind::plugin, feed, cat);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "2");
  EXPECT_EQ(r->notes, "hi");
  EXPECT_FALSE(r->build);
  // darwin-x86_64 is kept even though cat has no target for it, while "linux" has no URL.
  ASSERT_EQ(r->targets.size(), 2u);  // windows skipped: no catalog target for it
  const auto& a = r->targets[0];
  EXPECT_EQ(a.platform, "darwin-aarch64");
  // A URL ending in "/" yields no file name.
  EXPECT_FALSE(a.file);
  EXPECT_EQ(a.kind, "dmg");  // from the catalog target
  EXPECT_EQ(a.size, 77u);
  EXPECT_FALSE(a.sha256);  // never the catalog's
  EXPECT_EQ(a.label, "Apple silicon");
  EXPECT_EQ(a.team_id, "TEAM");
  const auto& b = r->targets[1];
  EXPECT_EQ(b.platform, "darwin-x86_64");
  // The file name is the last path segment of the decoded URL, "%2F" and "%20" included.
  EXPECT_EQ(b.file, "My App.app.tar.gz");
  EXPECT_EQ(b.kind, "tar.gz");
  EXPECT_EQ(b.sha256, "abc");
  // A fractional size such as 3.5 gives no size.
  EXPECT_FALSE(b.size);
  EXPECT_FALSE(b.label);

  const std::vector<Target> both = {target("darwin-aarch64", "u"), target("windows-x86_64", "w", "msi")};
  r = catalog::parse_live(FeedKind::plugin, feed, both);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->targets.size(), 3u);
  // Once the catalog has a windows target, the windows entry is kept and takes the catalog's kind.
  EXPECT_EQ(r->targets[2].platform, "windows-x86_64");
  EXPECT_EQ(r->targets[2].kind, "msi");

  // A repeated key is not refused here: the last value wins.
  EXPECT_EQ(catalog::parse_live(FeedKind::plugin, R"({"version": "1", "version": "3"})", {})->version, "3");
  EXPECT_EQ(catalog::parse_live(FeedKind::plugin, R"({"version": "   "})", {}).error(), "latest.json has no version");
  EXPECT_EQ(catalog::parse_live(FeedKind::plugin, "[1]", {}).error(), "latest.json has no version");
  const auto bad = catalog::parse_live(FeedKind::plugin, "{nope", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("feed is not JSON: ")) << bad.error();
  // The object plus 64 brackets makes 65 levels, one over the limit.
  const auto deep = R"({"version": "1", "x": )" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_EQ(catalog::parse_live(FeedKind::plugin, deep, {}).error(), "feed is not JSON: nested deeper than 64 levels");
}

TEST(LiveFeed, MakerManifest) {
  const std::string feed = R"({
    "release": {"version": " 3.1 ", "build": 42, "channel": "beta"},
    "delivery": {"targets": {
      "darwin-aarch64": {"platform": "ignored", "url": "https://cat/x.tar.gz", "file": "X.TAR.GZ"},
      "darwin-x86_64": {"url": "https://other/x.tar.gz", "kind": "dmg", "signing": "unsigned"},
      "broken": {"size": -1, "url": "https://b"}
    }}})";
  const std::vector<Target> cat = {target("darwin-aarch64", "https://cat/x.tar.gz"),
                                   target("darwin-x86_64", "https://cat/y.tar.gz")};
  const auto r = catalog::parse_live(FeedKind::library, feed, cat);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "3.1");
  EXPECT_EQ(r->build, "42");
  EXPECT_EQ(r->channel, "beta");
  ASSERT_EQ(r->targets.size(), 3u);
  // Targets come out in key order, which is why "broken" comes first; its negative size makes it
  // unreadable.
  const auto& broken = r->targets[0];
  EXPECT_EQ(broken.platform, "broken");
  EXPECT_FALSE(broken.url);  // a target that does not read becomes an empty one
  const auto& same = r->targets[1];
  // The platform comes from the key, not from the target's own "platform" field.
  EXPECT_EQ(same.platform, "darwin-aarch64");
  // The kind is taken from the file name "X.TAR.GZ", ignoring case.
  EXPECT_EQ(same.kind, "tar.gz");
  EXPECT_EQ(same.size, 1234u);  // same URL as the catalog: size and checksum carried
  EXPECT_EQ(same.sha256, "catalog-sha");
  EXPECT_EQ(same.label, "Apple silicon");
  EXPECT_FALSE(same.signing);  // never from the catalog
  EXPECT_FALSE(same.notarized);
  const auto& other = r->targets[2];
  // An explicit kind wins over the catalog's.
  EXPECT_EQ(other.kind, "dmg");
  EXPECT_FALSE(other.size);
  EXPECT_FALSE(other.sha256);
  // The catalog's note is carried over even when the URL differs.
  EXPECT_EQ(other.note, "n");
  EXPECT_EQ(other.signing, "unsigned");

  EXPECT_EQ(catalog::parse_live(FeedKind::library, "{}", {}).error(), "library.json has no release");
  EXPECT_EQ(catalog::parse_live(FeedKind::library, R"({"release": {"version": true}})", {}).error(),
            "library.json has no release.version");
}

TEST(LiveFeed, NotJsonErrorStaysValidUtf8) {
  // Whatever bytes the feed holds, the error text must stay valid UTF-8, so dumping it as JSON
  // does not throw.
  const auto r = catalog::parse_live(FeedKind::library, "\xff\xfe", {});
  ASSERT_FALSE(r);
  EXPECT_NO_THROW((void)nlohmann::json(r.error()).dump());
}

}  // namespace
