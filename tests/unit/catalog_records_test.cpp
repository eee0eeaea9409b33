/*
 * Tests the catalog reader and writer. Text goes through read_catalog_document or parse into Entry
 * records, and to_json writes them back. Reading is strict about types, duplicate keys and syntax,
 * and reports a line and column, while release build numbers are read leniently. Writing always
 * emits a core set of keys, with null for each unset one, writes raw-valued fields such as art and
 * links when present, and drops unknown keys. Further tests cover the bounds on entries and
 * values, the Target and Entry predicates, flavour::admits_id and the shape of the embedded
 * catalog.
 */
#include <gtest/gtest.h>

#include <set>

#include "catalog/load.hpp"
#include "catalog/read.hpp"
#include "catalog/records.hpp"
#include "catalog/flavour.hpp"
#include "catalog/live.hpp"
#include "strict_json/strict.hpp"

namespace {

// Wraps one entry's JSON in a schema-1 document with a single-element entries array, so each case
// varies only the entry; {"id":"a"} becomes {"schema":1,"entries":[{"id":"a"}]}.
std::string doc_with_entry(const std::string& entry) {
  return R"({"schema":1,"entries":[)" + entry + "]}";
}

// With only id given, the string fields read as empty, order reads as 0 and targets as absent, yet
// to_json still writes every core key, with null for each optional one.
TEST(CatalogRecords, MinimalEntryReadsDefaultsAndWritesNeverOmittedKeys) {
  auto c = catalog::read_catalog_document(doc_with_entry(R"({"id":"a"})"));
  ASSERT_TRUE(c) << c.error();
  const auto& e = c->entries.at(0);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.kind, "");
  EXPECT_EQ(e.mode, "");
  EXPECT_EQ(e.order, 0);
  EXPECT_FALSE(e.targets.has_value());
  // The whole dump is compared as one string, so any change in key order or in which keys are
  // written fails here.
  EXPECT_EQ(catalog::to_json(e).dump(),
            R"({"id":"a","name":"","kind":"","order":0,"blurb":null,"engine":null,"repo":null,"mode":"",)"
            R"("url":null,"how_to_run_today":null,"release":null,"badge":null,"targets":null,"save_data":null,)"
            R"("bundle_ids":null,"update":null})");
}

// Each case breaks one rule, and the test checks three things: reading fails, the error contains
// the given fragment, and the error carries a position.
TEST(CatalogRecords, UnreadableDocuments) {
  struct Case {
    const char* entry;
    const char* expected;  // part of the error text
  };
  // The cases are a missing id, null for a string, a string for an integer, negative and
  // fractional sizes, a number for a release string, and duplicate known and unknown keys. The
  // rest are a non-boolean featured, a null inside update, and null where save_data exclude needs
  // a list.
  const Case cases[] = {
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","order":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"id":"a","targets":[{"size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","targets":[{"size":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","release":{"version":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"a","name":"x","name":"y"})", "duplicate field `name`"},
      {R"({"id":"a","zz":1,"zz":2})", "duplicate field `zz`"},
      {R"({"id":"a","featured":"yes"})", "expected a boolean"},
      {R"({"id":"a","update":{"channel":null}})", "invalid type: null, expected a string"},
      {R"({"id":"a","save_data":[{"exclude":null}]})", "expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = catalog::read_catalog_document(doc_with_entry(c.entry));
    ASSERT_FALSE(r) << c.entry;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.entry << " gave " << r.error();
    // Every failure must report a position; the document is on one line, so the line is always 1.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

// These must fail: empty text, an unclosed object, text after the document, trailing commas and an
// invalid escape.
TEST(CatalogRecords, SyntaxErrorsAndTrailingText) {
  for (const char* text : {"", "{", R"({"entries":[]} x)", R"({"entries":[],})", "[1,]", R"({"a":"\x"})"}) {
    EXPECT_FALSE(catalog::read_catalog_document(text)) << text;
  }
  auto r = catalog::parse("{\n  \"schema\": 1,\n  oops\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "catalog is not valid JSON: key must be a string at line 3 column 3");
  // parse also refuses a well-formed document whose entries list is empty or missing, with one
  // message for both.
  EXPECT_EQ(catalog::parse(R"({"schema":1,"entries":[]})").error(), "catalog has no entries");
  EXPECT_EQ(catalog::parse(R"({"schema":1})").error(), "catalog has no entries");
}

// A document past the bound on values, or listing more entries than any real catalog, is
// refused like a malformed one, before an entry is built.
TEST(CatalogRecords, ValuesAndEntriesPastTheirBounds) {
  // Builds a document with n entries whose ids are e0, e1 and so on; only the first entry has no
  // leading comma.
  const auto entries = [](std::size_t n) {
    std::string s = R"({"schema":1,"entries":[)";
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"id":"e)" + std::to_string(i) + "\"}";
    return s + "]}";
  };
  // Exactly kMaxEntries entries are accepted, and one more is refused with a positioned error.
  EXPECT_EQ(catalog::parse(entries(catalog::kMaxEntries))->entries.size(), catalog::kMaxEntries);
  const auto more = catalog::parse(entries(catalog::kMaxEntries + 1));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().starts_with("catalog is not valid JSON: more than 5000 entries at line 1 column ")) << more.error();

  std::string art;
  // An art array of kMaxValues zeros, plus the containers and id around it, exceeds the value
  // bound even though the entry is otherwise well formed.
  for (std::size_t i = 0; i < strict_json::kMaxValues; ++i) art += i ? ",0" : "0";
  const auto values = catalog::parse(doc_with_entry(R"({"id":"a","art":[)" + art + "]}"));
  ASSERT_FALSE(values);
  EXPECT_TRUE(values.error().starts_with("catalog is not valid JSON: more than 500000 values at line 1 column ")) << values.error();
}

// release.build takes a number or a string. Numbers keep their JSON spelling, so 7.0 stays "7.0",
// and strings are trimmed. Blank strings, booleans, objects, arrays and null read as absent
// instead of failing the document.
TEST(CatalogRecords, BuildNumbersAreTolerant) {
  struct Case {
    const char* build;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"42", "42"}, {"\"  17 \"", "17"}, {"\"   \"", std::nullopt}, {"true", std::nullopt},
                        {"{}", std::nullopt}, {"7.0", "7.0"}, {"null", std::nullopt}, {"[1]", std::nullopt}};
  for (const auto& c : cases) {
    auto r = catalog::read_catalog_document(doc_with_entry(std::string(R"({"id":"a","release":{"build":)") + c.build + "}}"));
    ASSERT_TRUE(r) << c.build << ": " << r.error();
    EXPECT_EQ(r->entries[0].release->build, c.expected) << c.build;
  }
}

// Raw fields come back as given apart from key order: art's keys come out sorted, and links keeps
// its nested mixed-number array.
TEST(CatalogRecords, ListsRawValuesAndUnknownKeysOnWriting) {
  auto r = catalog::read_catalog_document(doc_with_entry(
      R"({"id":"a","targets":[],"save_data":[{"label":"s"}],"art":{"b":1,"a":2},)"
      R"("links":[{"url":"u","z":[1,2.5]}],"mystery":{"x":1},"release":{"version":"1","extra":true}})"));
  ASSERT_TRUE(r) << r.error();
  auto j = catalog::to_json(r->entries[0]);
  EXPECT_EQ(j["targets"].dump(), "[]");
  // A save_data item given only a label is written in full: empty path and kind, two nulls and an
  // empty exclude list.
  EXPECT_EQ(j["save_data"].dump(), R"([{"label":"s","path":"","kind":"","names_profiles_in":null,"profile_key":null,"exclude":[]}])");
  EXPECT_EQ(j["art"].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(j["links"].dump(), R"([{"url":"u","z":[1,2.5]}])");
  EXPECT_FALSE(j.contains("mystery"));
  // The unknown release key extra is dropped like mystery, and the four missing release fields are
  // written as null.
  EXPECT_EQ(j["release"].dump(), R"({"version":"1","pub_date":null,"notes":null,"build":null,"channel":null})");
}

TEST(CatalogRecords, Predicates) {
  auto target = [](std::string platform, std::optional<std::string> kind, std::optional<std::string> url) {
    catalog::Target t;
    t.platform = std::move(platform);
    t.kind = std::move(kind);
    t.url = std::move(url);
    return t;
  };
  // In these cases is_mac_installable needs a lower-case platform of darwin or darwin- plus an
  // arch, a lower-case kind of dmg or tar.gz, and a url that is present, even if empty.
  EXPECT_FALSE(target("darwin-aarch64", "DMG", "u").is_mac_installable());
  EXPECT_FALSE(target("Darwin", "dmg", "u").is_mac_installable());
  EXPECT_FALSE(target("darwin", "dmg", std::nullopt).is_mac_installable());
  EXPECT_FALSE(target("darwin", "zip", "u").is_mac_installable());
  EXPECT_TRUE(target("darwin", "dmg", "").is_mac_installable());
  EXPECT_TRUE(target("darwin-x86_64", "tar.gz", "u").is_mac_installable());

  // A default Entry has no targets and is not self-updating. A darwin dmg among the targets keeps
  // it false, while a darwin tar.gz with no darwin dmg makes it true.
  catalog::Entry e;
  EXPECT_FALSE(e.is_self_updating());
  e.targets = std::vector{target("darwin", "dmg", "u"), target("darwin", "tar.gz", "u")};
  EXPECT_FALSE(e.is_self_updating());
  e.targets = std::vector{target("windows", "tar.gz", "u"), target("darwin", "tar.gz", "u")};
  EXPECT_TRUE(e.is_self_updating());
  // Once update is set as here, the result turns false, and it turns true again only when channel
  // is set to lower-case self.
  e.update = catalog::UpdateInfo{"Self", "", "", "", std::nullopt};
  EXPECT_FALSE(e.is_self_updating());
  e.update->channel = "self";
  EXPECT_TRUE(e.is_self_updating());

  // In these cases admits_id is sensitive to case and spacing: lms is refused, while LMS and lms
  // with a trailing space are admitted.
  EXPECT_FALSE(catalog::flavour::admits_id("lms"));
  EXPECT_FALSE(catalog::flavour::admits_id("orvane"));
  EXPECT_TRUE(catalog::flavour::admits_id("LMS"));
  EXPECT_TRUE(catalog::flavour::admits_id("lms "));
}

// string_or_number writes a double with its fraction and an integer without one. It trims no-break
// and ideographic spaces from strings and maps null to absent.
TEST(CatalogRecords, StringOrNumber) {
  using catalog::RawJson;
  EXPECT_EQ(catalog::string_or_number(RawJson(7.0)), "7.0");
  EXPECT_EQ(catalog::string_or_number(RawJson(42)), "42");
  EXPECT_EQ(catalog::string_or_number(RawJson("\u00a0 x \u3000")), "x");
  EXPECT_EQ(catalog::string_or_number(RawJson(nullptr)), std::nullopt);
}

// The built-in catalog must parse into nine app entries with distinct order values. Each entry
// must be admitted by admits_id and carry blurb, featured, soon and goes_well_with.
TEST(CatalogRecords, EmbeddedDocumentHasTheDescribedShape) {
  auto c = catalog::parse(catalog::embedded_catalog_text());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->schema, 1);
  ASSERT_EQ(c->entries.size(), 9u);
  int web = 0, download = 0, soon = 0;
  std::set<std::int64_t> orders;
  for (const auto& e : c->entries) {
    EXPECT_EQ(e.kind, "app");
    EXPECT_TRUE(catalog::flavour::admits_id(e.id)) << e.id;
    EXPECT_TRUE(e.blurb && e.featured && e.soon && e.goes_well_with) << e.id;
    orders.insert(e.order);
    // Soon entries are manual and have no targets, and web entries have a url and no targets.
    // Download entries have a single mac tar.gz target without sha256, plus update, release and
    // badge, with the update slug equal to the id.
    if (e.soon == true) {
      ++soon;
      EXPECT_EQ(e.mode, "manual");
      EXPECT_FALSE(e.targets);
    } else if (e.mode == "web") {
      ++web;
      EXPECT_TRUE(e.url && !e.targets);
    } else if (e.mode == "download") {
      ++download;
      ASSERT_TRUE(e.targets && e.targets->size() == 1 && e.update && e.release && e.badge);
      const auto& t = e.targets->front();
      EXPECT_TRUE(t.is_mac_installable());
      EXPECT_EQ(t.kind, "tar.gz");
      EXPECT_FALSE(t.sha256);
      EXPECT_EQ(e.update->slug, e.id);
      // Feeds and downloads lie on the build's release storage.
      EXPECT_TRUE(e.update->feed_url->starts_with(catalog::release_storage_base())) << *e.update->feed_url;
      EXPECT_TRUE(t.url && t.url->starts_with(catalog::release_storage_base()));
      EXPECT_TRUE(e.is_self_updating());
    }
  }
  // The counts 2, 4 and 3 add up to nine, so no entry may fall outside the three kinds.
  EXPECT_EQ(web, 2);
  EXPECT_EQ(download, 4);
  EXPECT_EQ(soon, 3);
  EXPECT_EQ(orders.size(), 9u);
}

}  // namespace
