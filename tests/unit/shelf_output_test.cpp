// The shelf's two printed forms, byte for byte, of a shelf with every kind of member filled in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "catalog/load.hpp"
#include "lib/shelf.hpp"

namespace {

// Reads the whole fixture in binary mode from the shelf fixture folder. A missing file fails the
// test through EXPECT_TRUE but still returns an empty string, so the comparison that follows also
// reports the difference instead of stopping.
std::string read_fixture(const char* name) {
  std::ifstream in(std::string(ZARN_FIXTURES_DIR) + "/shelf/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fills every member of the shelf: a catalog parsed from a fixture, a source other than the
// default, a note with non-ASCII punctuation and letters, one installed status with every field
// set beside a bare web status, live entries with and without their last field, and one untracked
// entry with an empty optional.
lib::Shelf sample_shelf() {
  lib::Shelf s;
  auto catalog = catalog::parse(read_fixture("catalog.json"));
  EXPECT_TRUE(catalog) << catalog.error();
  // The parsed catalog is moved in only on success, so a parse failure keeps the default catalog
  // and the byte comparisons still run.
  if (catalog) s.catalog = std::move(*catalog);
  s.source = catalog::CatalogSource::network;
  s.note = "catalog fetched — 9 entries, “quoted” café";
  lib::EntryStatus installed;
  installed.id = "scribe";
  installed.status = "update-available";
  installed.installed_version = "1.0";
  installed.installed_build = "10";
  installed.installed_path = "/Applications/Zarn Scribe.app";
  installed.matched_by = "bundle-id";
  installed.update_channel = "self";
  installed.latest_version = "1.2";
  installed.latest_build = "12";
  installed.channel = "beta";
  installed.version_source = "live";
  installed.build_unverified = true;
  lib::EntryStatus web;
  web.id = "board";
  web.status = "web";
  s.statuses = {installed, web};
  s.installed_count = 1;
  s.live = {{"tally", {"catalog", "https://127.0.0.1/t", "library", "library.json has no release"}},
            {"scribe", {"live", "https://127.0.0.1/s", "updater", std::nullopt}}};
  s.live_count = 1;
  s.untracked = {{"x", "X", std::nullopt, "3", "/Applications/X.app"}};
  return s;
}

TEST(ShelfOutput, PrettyAndCompactFormsAreUnchanged) {
  const auto shelf = sample_shelf();
  EXPECT_EQ(lib::shelf_pretty_json(shelf), read_fixture("pretty.json"));
  EXPECT_EQ(lib::shelf_compact_json(shelf), read_fixture("compact.json"));
  // A default shelf pins the pretty form of every empty or default member, down to its two-space
  // indentation and the null note.
  lib::Shelf empty;
  EXPECT_EQ(lib::shelf_pretty_json(empty),
            "{\n  \"catalog\": {\n    \"schema\": 0,\n    \"generated_at\": null,\n    \"entries\": []\n  },\n"
            "  \"source\": \"embedded\",\n  \"note\": null,\n  \"statuses\": [],\n  \"installed_count\": 0,\n"
            "  \"live\": {},\n  \"live_count\": 0,\n  \"untracked\": []\n}");
}

}  // namespace
