// Catalog loading against the test build's loopback catalog endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "catalog/load.hpp"
#include "platform/paths.hpp"
#include "base/fatal.hpp"
#include "support/support.hpp"

namespace {

// This document has three entries, but a load keeps only "alpha". Tests that read it from the
// network or the cache therefore expect one entry, while the cache file keeps all three.
const std::string kDoc = R"({"schema": 1, "entries": [
  {"id": "alpha", "name": "Alpha", "kind": "app", "mode": "download", "soon": false},
  {"id": "orvane", "name": "Sibling", "kind": "app"},
  {"id": "quest", "name": "Quest", "kind": "game"}
]})";

// Each test gets its own HOME under a temporary folder and has ZARN_LIBRARY_CATALOG cleared. With
// the override gone, catalog::load goes to the loopback endpoint and writes its cache under that
// HOME.
class CatalogLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("ZARN_LIBRARY_CATALOG");
  }
  // The handler captures status and body by value, so it does not depend on the caller's arguments
  // after serve returns. Keeping the Serving handle in the fixture keeps the server answering
  // until the fixture is destroyed.
  void serve(int status, std::string body) {
    server.raw().Get("/catalog.json", [this, status, body](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(body, "application/json");
    });
    serving.emplace(server.start());
  }
  // This is where load keeps its cached copy. Tests compare against it or pre-seed it.
  std::filesystem::path cache() const { return home.path() / "Library/Application Support/studio.zarn.suite/catalog.json"; }

  zt::TempDir home;
  std::atomic<int> requests{0};  // before the server, which counts in it until it has stopped
  zt::LoopbackServer server;
  std::optional<zt::LoopbackServer::Serving> serving;
};

// The endpoint body is stored in the cache byte for byte, before any filtering, so the file must
// equal kDoc exactly. No "catalog.json.tmp" may be left beside it after a successful load. The
// loaded entries are filtered down to the single "alpha" entry.
TEST_F(CatalogLoad, EndpointAnswerIsCachedUnchangedAndFiltered) {
  serve(200, kDoc);
  auto loaded = catalog::load();
  EXPECT_EQ(loaded.source, catalog::CatalogSource::network);
  EXPECT_FALSE(loaded.note.has_value());
  EXPECT_EQ(zt::read_file(cache()), kDoc);
  EXPECT_FALSE(std::filesystem::exists(cache().string() + ".tmp"));
  ASSERT_EQ(loaded.catalog.entries.size(), 1u);
  EXPECT_EQ(loaded.catalog.entries[0].id, "alpha");
}

// The note chains each stage that was tried: the fetch error (curl's wording for HTTP 500), then
// the missing saved copy, then the built-in fallback. The embedded catalog has 9 entries after
// loading, and a failed fetch never creates a cache file.
TEST_F(CatalogLoad, HttpErrorWithoutCacheFallsBackToTheBuiltInCopy) {
  serve(500, "oops");
  auto loaded = catalog::load();
  EXPECT_EQ(loaded.source, catalog::CatalogSource::embedded);
  EXPECT_EQ(loaded.note, "offline or unreachable (The requested URL returned error: 500) \u2014 showing the last copy "
                         "saved on this Mac \u2014 falling back to the copy built into this app");
  EXPECT_EQ(loaded.catalog.entries.size(), 9u);
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

// A 200 answer whose entries array is empty counts as a failed fetch. The seeded cache stays
// unchanged and is used, filtered to its one entry.
TEST_F(CatalogLoad, EmptyEntriesCountAsFailureAndLeaveTheCache) {
  zt::write_file(cache(), kDoc);
  serve(200, R"({"schema":1,"entries":[]})");
  auto loaded = catalog::load();
  EXPECT_EQ(loaded.source, catalog::CatalogSource::cache);
  EXPECT_EQ(loaded.note, "offline or unreachable (catalog has no entries) \u2014 showing the last copy saved on this Mac");
  EXPECT_EQ(zt::read_file(cache()), kDoc);
  EXPECT_EQ(loaded.catalog.entries.size(), 1u);
}

// A fetched catalog that does not read is named in the note by an excerpt of what was wrong
// with it, however large the offending value.
TEST_F(CatalogLoad, TheNoteQuotesAnExcerptOfABadCatalog) {
  // The handler runs on the server's thread, so the body it sends is swapped under this mutex
  // between cases.
  std::mutex mu;
  std::string body;  // under `mu`
  server.raw().Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(body, "application/json");
  });
  const auto serving = server.start();
  // The expected excerpt is kExcerptLength copies of 'a' plus an ellipsis. A multi-megabyte value
  // must appear cut to this length, which keeps the whole note under 400 characters.
  const std::string shown = std::string(base::text::kExcerptLength, 'a') + "\u2026";
  struct Case {
    const char* what;
    std::string body, quoted;
  };
  // 8 << 20 is 8,388,608 bytes. The cases cover an oversized value of the wrong type, an oversized
  // duplicate key and a wrong-typed id wrapping an oversized string. The expected text stops
  // before the column number, so only the prefix is compared.
  const std::vector<Case> cases = {
      {"entries an 8 MiB string", R"({"schema": 1, "entries": ")" + std::string(8 << 20, 'a') + "\"}",
       "(catalog is not valid JSON: invalid type: string \"" + shown + "\", expected a sequence at line 1 column "},
      {"a 4 MiB key given twice",
       R"({"entries": [{"id": "x", ")" + std::string(4 << 20, 'a') + R"(": 1, ")" + std::string(4 << 20, 'a') + R"(": 2}]})",
       "(catalog is not valid JSON: duplicate field `" + shown + "` at line 1 column "},
      {"an 8 MiB id of the wrong type", R"({"entries": [{"id": [")" + std::string(8 << 20, 'a') + R"("]}]})",
       "(catalog is not valid JSON: invalid type: sequence, expected a string at line 1 column "},
  };
  // No cache was written in this test, so every case ends by falling back to the built-in copy.
  const std::string tail = ") \u2014 showing the last copy saved on this Mac \u2014 falling back to the copy built into this app";
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      body = c.body;
    }
    const auto loaded = catalog::load();
    EXPECT_EQ(loaded.source, catalog::CatalogSource::embedded) << c.what;
    ASSERT_TRUE(loaded.note) << c.what;
    EXPECT_LT(loaded.note->size(), 400u) << c.what;
    EXPECT_TRUE(loaded.note->starts_with("offline or unreachable " + c.quoted)) << c.what << ": " << loaded.note->substr(0, 400);
    EXPECT_TRUE(loaded.note->ends_with(tail)) << c.what;
  }
  server.stop();  // its handler uses this test's locals
}

// A plain file sits where the data folder's parent must be, so the cache directory cannot be
// created. The fetched catalog is still returned as the network source, and the note says why it
// was not cached.
TEST_F(CatalogLoad, UncreatableDataFolderStillUsesTheFetchedCatalog) {
  zt::write_file(home.path() / "Library/Application Support", "a file in the way");
  serve(200, kDoc);
  auto loaded = catalog::load();
  EXPECT_EQ(loaded.source, catalog::CatalogSource::network);
  ASSERT_TRUE(loaded.note.has_value());
  EXPECT_TRUE(loaded.note->starts_with("catalog fetched, but could not be cached: ")) << *loaded.note;
  EXPECT_EQ(loaded.catalog.entries.size(), 1u);
}

// An override file is read instead of the endpoint: no request is made, the source is reported as
// cache, and the data folder is never created.
TEST_F(CatalogLoad, OverrideFileIsUsedWithoutRequestOrWrite) {
  serve(200, kDoc);
  auto file = home.path() / "override.json";
  zt::write_file(file, R"({"entries":[{"id":"x","kind":"app"}]})");
  setenv("ZARN_LIBRARY_CATALOG", file.c_str(), 1);
  auto loaded = catalog::load();
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(loaded.source, catalog::CatalogSource::cache);
  EXPECT_EQ(loaded.note, "catalog read from " + file.string() + " (ZARN_LIBRARY_CATALOG)");
  EXPECT_FALSE(std::filesystem::exists(cache().parent_path()));
}

// An empty override is treated as a path that does not exist, and a file with no entries is
// refused. Both raise FatalStop rather than falling back, and neither fetches nor creates the data
// folder.
TEST_F(CatalogLoad, UnusableOverrideIsAFatalStop) {
  serve(200, kDoc);
  setenv("ZARN_LIBRARY_CATALOG", "", 1);
  try {
    catalog::load();
    FAIL() << "no fatal stop";
  } catch (const base::FatalStop& stop) {
    EXPECT_EQ(std::string(stop.what()), "ZARN_LIBRARY_CATALOG= could not be read: No such file or directory");
  }
  auto file = home.path() / "bad.json";
  zt::write_file(file, "{}");
  setenv("ZARN_LIBRARY_CATALOG", file.c_str(), 1);
  try {
    catalog::load();
    FAIL() << "no fatal stop";
  } catch (const base::FatalStop& stop) {
    EXPECT_EQ(std::string(stop.what()), "ZARN_LIBRARY_CATALOG=" + file.string() + ": catalog has no entries");
  }
  EXPECT_EQ(requests.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(cache().parent_path()));
}

// Because no entry carries its own "soon" flag, the built-in copy's coming-soon ids are applied.
// "atlas" is marked and reduced to mode "manual", empty targets and no download or update fields,
// but it keeps save_data. "scribe" is left unflagged.
TEST_F(CatalogLoad, ComingSoonFlagsComeFromTheBuiltInCopyWhenNoneAreGiven) {
  // No entry says "soon": the built-in copy's coming-soon ids are marked and reduced.
  serve(200, R"({"entries":[
    {"id":"atlas","kind":"app","mode":"download","url":"u","release":{"version":"1"},"feed":{"url":"f"},
     "bundle_ids":["b"],"update":{"channel":"self"},"links":[{"url":"l"}],"save_data":[],
     "targets":[{"platform":"darwin","kind":"dmg","url":"u"}]},
    {"id":"scribe","kind":"app","mode":"download"}]})");
  auto loaded = catalog::load();
  const auto& atlas = loaded.catalog.entries.at(0);
  EXPECT_EQ(atlas.soon, true);
  EXPECT_EQ(atlas.mode, "manual");
  EXPECT_EQ(catalog::to_json(atlas)["targets"].dump(), "[]");
  EXPECT_FALSE(atlas.url || atlas.release || atlas.feed || atlas.bundle_ids || atlas.update || atlas.links);
  EXPECT_TRUE(atlas.save_data.has_value());
  EXPECT_FALSE(loaded.catalog.entries.at(1).soon.has_value());
}

// Once any entry carries its own "soon" flag, the built-in flags are not applied. "atlas" keeps
// mode "download" and "pulse" stays unflagged.
TEST_F(CatalogLoad, ADocumentWithOwnFlagsKeepsThem) {
  serve(200, R"({"entries":[{"id":"atlas","kind":"app","mode":"download","soon":false},{"id":"pulse","kind":"app"}]})");
  auto loaded = catalog::load();
  EXPECT_EQ(loaded.catalog.entries.at(0).mode, "download");
  EXPECT_FALSE(loaded.catalog.entries.at(1).soon.has_value());
}

// Without HOME, or with one that is not UTF-8, the folders lie in the account's home folder.
TEST(CatalogPaths, HomeRules) {
  const auto account = platform::account_home();
  ASSERT_TRUE(account.has_value());
  ASSERT_NE(*account, "/tmp");
  unsetenv("HOME");
  EXPECT_EQ(platform::cache_dir(), *account / "Library/Application Support/studio.zarn.suite");
  EXPECT_EQ(platform::download_dir(), *account / "Library/Caches/studio.zarn.suite");
  setenv("HOME", "/home/caf\xe9", 1);
  EXPECT_EQ(catalog::cache_path(), *account / "Library/Application Support/studio.zarn.suite/catalog.json");
  setenv("HOME", "", 1);
  EXPECT_EQ(platform::cache_dir(), "Library/Application Support/studio.zarn.suite");
}

// With duplicate ids the first entry wins. The lookup is case-sensitive, and a miss returns an
// error that quotes the id as given.
TEST(CatalogPaths, FindEntry) {
  std::vector<catalog::Entry> entries(2);
  entries[0].id = "dup";
  entries[0].name = "first";
  entries[1].id = "dup";
  entries[1].name = "second";
  EXPECT_EQ(catalog::find_entry(entries, "dup")->name, "first");
  EXPECT_EQ(catalog::find_entry(entries, "DUP").error(), "no catalog entry called \"DUP\"");
}

}  // namespace

namespace {

// 10,485,760 bytes is 10 MiB, which is the accepted maximum, so one byte more makes fetch fail. A
// redirect to a file: URL, a body that is not UTF-8 and a direct file: URL all fail as well.
TEST(CatalogFetch, BodyCapAndProtocols) {
  zt::LoopbackServer server(-1);
  server.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10'485'761, 'x'), "text/plain");
  });
  server.raw().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10'485'760, 'x'), "text/plain");
  });
  server.raw().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/hostname");
  });
  server.raw().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("caf\xe9", "text/plain");
  });
  const auto serving = server.start();
  EXPECT_FALSE(catalog::fetch(server.origin() + "/big"));
  EXPECT_EQ(catalog::fetch(server.origin() + "/exact")->size(), 10'485'760u);
  EXPECT_FALSE(catalog::fetch(server.origin() + "/to-file"));
  EXPECT_FALSE(catalog::fetch(server.origin() + "/latin1"));
  EXPECT_FALSE(catalog::fetch("file:///etc/hostname"));
}

}  // namespace
