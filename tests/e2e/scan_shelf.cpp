// `--scan` end to end: the scan roots, the bundles found and left out, every shelf status,
// receipts, the pretty form and the fatal stop of a bad catalog override.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "support/bundles.hpp"
#include "support/colliding_keys.hpp"
#include "support/crafted.hpp"
#include "support/sanitized.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kCatalog = std::string(ZARN_FIXTURES_DIR) + "/shelf/catalog.json";

class ScanShelf : public ::testing::Test {
 protected:
  zt::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path z = tmp.path() / "z-first";
  fs::path a = tmp.path() / "a-second";
  fs::path c = tmp.path() / "c-third";

  void SetUp() override {
    fs::create_directories(home);
    for (const auto& d : {z, a, c}) fs::create_directories(d);
    zt::make_bundle(z, "Scribe.app",
                    {{"CFBundleIdentifier", "Studio.Zarn.SCRIBE "}, {"CFBundleName", "Scribe"},
                     {"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "10"}});
    // A second path to the same bundle, sorting before the first: skipped as already seen.
    fs::create_directory_symlink(z / "Scribe.app", a / "Scribe Link.app");
    zt::make_bundle(z, "Tally.app",
                    {{"CFBundleName", " Zarn TALLY"}, {"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "14"}},
                    zt::PlistForm::binary);
    zt::make_bundle(z, "Foo.APP", {{"CFBundleName", "Zarn Board"}});
    zt::write_file(z / "Zarn Relay.app", "a plain file");
    zt::make_bundle_raw(a, "Zarn Relay.app",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Zarn Relay</string></array></plist>");
    fs::create_directories(c / "Zarn Relay.app" / "Contents");
    zt::make_bundle(c, "Zarn Relay X.app", {{"CFBundleName", "Other"}});
    zt::make_bundle_raw(c, "Broken.app", "<plist><dict><key>CFBundleName</key>");
    zt::make_bundle(z, "zarn atlas.app", {{"CFBundleName", "Something Else"}});
    zt::make_bundle(z, "Zarn Pulse.app", {{"CFBundleIdentifier", "studio.zarn.pulse"}, {"CFBundleName", "Zarn Pulse"}});
    zt::make_bundle(c, "Bad\xffName.app", {{"CFBundleName", "Zarn Notes"}, {"CFBundleShortVersionString", "5"}});
  }

  Env env() const {
    return {{"HOME", home.string()},
            {"ZARN_LIBRARY_CATALOG", kCatalog},
            {"ZARN_LIBRARY_NO_LIVE", ""},
            {"ZARN_LIBRARY_SCAN_ROOTS", ":" + z.string() + "::" + a.string() + ":" + c.string() + ":"}};
  }

  ordered_json scan(const Env& e, std::vector<std::string> args = {"--scan"}) {
    const auto r = zt::run_app(args, e);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n"));
    return ordered_json::parse(r.out);
  }

  void write_receipts(const std::string& text) {
    zt::write_file(home / "Library/Application Support/studio.zarn.suite/install-receipts.json", text);
  }
};

ordered_json status_of(const ordered_json& shelf, const std::string& id) {
  for (const auto& s : shelf["statuses"]) {
    if (s["id"] == id) return s;
  }
  ADD_FAILURE() << "no status for " << id;
  return {};
}

TEST_F(ScanShelf, EveryStatusFromTheScan) {
  const auto shelf = scan(env());
  std::vector<std::string> keys;
  for (const auto& [k, v] : shelf.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"catalog", "source", "note", "statuses", "installed_count", "live",
                                            "live_count", "untracked"}));
  EXPECT_EQ(shelf["source"], "cache");
  EXPECT_EQ(shelf["note"], "catalog read from " + kCatalog + " (ZARN_LIBRARY_CATALOG)");
  EXPECT_EQ(shelf["untracked"], ordered_json::array());
  EXPECT_EQ(shelf["live_count"], 0);

  const auto scribe = status_of(shelf, "scribe");
  std::vector<std::string> status_keys;
  for (const auto& [k, v] : scribe.items()) status_keys.push_back(k);
  EXPECT_EQ(status_keys, (std::vector<std::string>{"id", "status", "installed_version", "installed_build",
                                                   "installed_path", "matched_by", "update_channel", "latest_version",
                                                   "latest_build", "channel", "version_source", "build_unverified"}));
  EXPECT_EQ(scribe["status"], "installed");
  EXPECT_EQ(scribe["installed_path"], (z / "Scribe.app").string());
  EXPECT_EQ(scribe["matched_by"], "bundle-id");
  EXPECT_EQ(scribe["update_channel"], "self");
  EXPECT_EQ(scribe["latest_version"], "1.0");
  EXPECT_EQ(scribe["latest_build"], "10");
  EXPECT_EQ(scribe["version_source"], "catalog");

  // Same version, higher catalog build, no receipt: an update.
  const auto tally = status_of(shelf, "tally");
  EXPECT_EQ(tally["status"], "update-available");
  EXPECT_EQ(tally["matched_by"], "bundle-name");
  EXPECT_EQ(tally["installed_version"], "2.0");
  EXPECT_EQ(tally["installed_build"], "14");
  EXPECT_EQ(tally["latest_build"], "15");
  EXPECT_EQ(tally["update_channel"], "library");
  EXPECT_EQ(tally["build_unverified"], false);

  EXPECT_EQ(status_of(shelf, "canvas")["status"], "no-build");  // Windows build only
  const auto relay = status_of(shelf, "relay");                 // plain file, array root, no plist
  EXPECT_EQ(relay["status"], "not-installed");
  EXPECT_EQ(relay["installed_path"], nullptr);
  EXPECT_EQ(relay["channel"], "beta");
  EXPECT_EQ(status_of(shelf, "board")["status"], "web");  // Foo.APP is not scanned
  const auto forms = status_of(shelf, "forms");
  EXPECT_EQ(forms["status"], "web");
  EXPECT_EQ(forms["update_channel"], nullptr);

  // Manual entry found by its folder name; no versions at all.
  const auto atlas = status_of(shelf, "atlas");
  EXPECT_EQ(atlas["status"], "installed");
  EXPECT_EQ(atlas["installed_version"], nullptr);
  EXPECT_EQ(atlas["latest_version"], nullptr);
  EXPECT_EQ(atlas["version_source"], nullptr);
  EXPECT_EQ(atlas["build_unverified"], false);

  // Coming soon: never matched although installed.
  const auto pulse = status_of(shelf, "pulse");
  EXPECT_EQ(pulse["status"], "no-build");
  EXPECT_EQ(pulse["update_channel"], nullptr);

  // A folder name that is not UTF-8 is reported with U+FFFD.
  const auto notes = status_of(shelf, "notes");
  EXPECT_EQ(notes["status"], "installed");
  EXPECT_EQ(notes["installed_path"], (c / "Bad\xef\xbf\xbdName.app").string());
  EXPECT_EQ(notes["installed_version"], "5");
  EXPECT_EQ(notes["installed_build"], nullptr);

  EXPECT_EQ(shelf["installed_count"], 4);
  ASSERT_EQ(shelf["live"].size(), 5u);
  std::vector<std::string> live_ids;
  for (const auto& [k, v] : shelf["live"].items()) live_ids.push_back(k);
  EXPECT_EQ(live_ids, (std::vector<std::string>{"canvas", "notes", "relay", "scribe", "tally"}));
  EXPECT_EQ(shelf["live"]["scribe"],
            ordered_json::parse(R"({"source":"catalog","feed_url":"http://127.0.0.1:47801/v0/b/zarn-test-bucket/o/)"
                                R"(desktop-releases%2Fscribe%2Flatest.json?alt=media","feed_type":"updater",)"
                                R"("error":"ZARN_LIBRARY_NO_LIVE set"})"));
  EXPECT_EQ(shelf["live"]["tally"]["feed_type"], "library");
}

TEST_F(ScanShelf, ReceiptConfirmsTheInstalledBuild) {
  write_receipts(R"({"tally": {"version": "2.0", "build": "15", "installed_build": "14"}})");
  auto tally = status_of(scan(env()), "tally");
  EXPECT_EQ(tally["status"], "installed");
  EXPECT_EQ(tally["build_unverified"], true);

  // One faulty receipt voids the whole file.
  write_receipts(R"({"tally": {"version": "2.0", "build": "15", "installed_build": "14"}, "x": {"build": "1"}})");
  tally = status_of(scan(env()), "tally");
  EXPECT_EQ(tally["status"], "update-available");
  EXPECT_EQ(tally["build_unverified"], false);

  write_receipts(R"([{"version": "2.0"}])");
  EXPECT_EQ(status_of(scan(env()), "tally")["status"], "update-available");
}

TEST_F(ScanShelf, PrettyFormAndOtherVerbs) {
  const auto r = zt::run_app({"--scan", "--check", "--install", "x"}, env());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"catalog\": {\n    \"schema\": 1,\n")) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find("\n  \"untracked\": []\n}\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  \"live_count\": 0,\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ordered_json::parse(r.out).dump(2) + "\n", r.out);
}

TEST_F(ScanShelf, EmptyRootsAndBadOverride) {
  auto e = env();
  for (const char* roots : {"", ":"}) {
    e["ZARN_LIBRARY_SCAN_ROOTS"] = roots;
    const auto shelf = scan(e);
    EXPECT_EQ(shelf["installed_count"], 0);
    for (const auto& s : shelf["statuses"]) EXPECT_EQ(s["installed_path"], nullptr);
  }

  // Only a regular file within the catalog's 10 MiB is read: a device would never end and a
  // FIFO without a writer would block the open.
  const fs::path fifo = tmp.path() / "catalog.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path big = tmp.path() / "big.json";
  zt::write_file(big, zt::read_file(kCatalog) + std::string(10'485'761, ' '));
  const std::pair<fs::path, std::string> cases[] = {
      {tmp.path() / "missing.json", "No such file or directory"},
      {fifo, "not a regular file"},
      {big, "larger than 10485760 bytes"},
  };
  for (const auto& [path, error] : cases) {
    e["ZARN_LIBRARY_CATALOG"] = path.string();
    const auto r = zt::run_app({"--scan"}, e);
    EXPECT_EQ(r.code, 101) << path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ZARN_LIBRARY_CATALOG=" + path.string() + " could not be read: " + error + "\n");
  }
}

// Bundles whose Info.plist is no regular file of sane size are left out without being read:
// a link to an endless device, a FIFO, a file above 4 MiB. The address-space limit makes an
// unbounded read fail fast.
TEST_F(ScanShelf, CraftedInfoPlistsAreLeftOutUnderAMemoryLimit) {
  const fs::path d = tmp.path() / "crafted";
  zt::make_bundle(d, "Scribe.app", {{"CFBundleIdentifier", "studio.zarn.scribe"}});
  fs::create_directories(d / "Zarn Relay.app/Contents");
  fs::create_symlink("/dev/zero", d / "Zarn Relay.app/Contents/Info.plist");
  fs::create_directories(d / "Zarn Atlas.app/Contents");
  ASSERT_EQ(::mkfifo((d / "Zarn Atlas.app/Contents/Info.plist").c_str(), 0644), 0);
  const fs::path big = zt::make_bundle(d, "Zarn Tally.app", {{"CFBundleName", "Zarn Tally"}}) / "Contents/Info.plist";
  const std::string xml = zt::read_file(big);
  zt::write_file(big, xml.substr(0, xml.rfind("</plist>")) + std::string(4 << 20, ' ') + "</plist>\n");

  std::vector<std::string> limited = {"--as=1073741824", ZARN_APP_EXE};
  if (zt::kSanitized) limited.erase(limited.begin());
  auto e = env();
  e["ZARN_LIBRARY_SCAN_ROOTS"] = d.string();
  auto args = limited;
  args.push_back("--scan");
  auto r = zt::run("/usr/bin/prlimit", args, e);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto shelf = ordered_json::parse(r.out);
  EXPECT_EQ(shelf["installed_count"], 1);
  EXPECT_EQ(status_of(shelf, "scribe")["installed_path"], (d / "Scribe.app").string());
  for (const char* id : {"relay", "atlas", "tally"}) EXPECT_EQ(status_of(shelf, id)["installed_path"], nullptr) << id;

  // An endless device as the catalog override is refused before a byte is read.
  e["ZARN_LIBRARY_CATALOG"] = "/dev/zero";
  r = zt::run("/usr/bin/prlimit", args, e);
  EXPECT_EQ(r.code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ZARN_LIBRARY_CATALOG=/dev/zero could not be read: not a regular file\n");
}

// Crafted Info.plists, each under the size cap and each scanned on its own under the default
// stack, an address-space limit and a time-out: every one is read or left out as the table
// says, the scan ends well within the time-out and stays within the memory goal.
TEST_F(ScanShelf, CraftedInfoPlistsAreReadOrLeftOutInTime) {
  const auto cases = zt::crafted_info_plists("Zarn Relay");
  for (const auto& c : cases) {
    const fs::path d = tmp.path() / ("crafted " + std::to_string(&c - &cases[0]));
    zt::make_bundle(d, "Scribe.app", {{"CFBundleIdentifier", "studio.zarn.scribe"}});
    zt::make_bundle_raw(d, "Relay.app", c.bytes);
    auto e = env();
    e["ZARN_LIBRARY_SCAN_ROOTS"] = d.string();
    std::vector<std::string> args = {"--stack=8388608", "--as=1073741824", ZARN_APP_EXE, "--scan"};
    if (zt::kSanitized) args.erase(args.begin() + 1);
    const auto r = zt::run("/usr/bin/prlimit", args, e, std::chrono::seconds(20));
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    if (!zt::kSanitized) {
      EXPECT_LT(r.max_rss_kib, 160 << 10) << c.what;
    }
    if (r.code != 0) continue;
    const auto shelf = ordered_json::parse(r.out);
    EXPECT_EQ(shelf["installed_count"], c.read ? 2 : 1) << c.what;
    const auto relay = status_of(shelf, "relay")["installed_path"];
    EXPECT_EQ(relay, c.read ? ordered_json((d / "Relay.app").string()) : ordered_json()) << c.what;
  }
}

// Lists within 64 levels are read whatever their shape: shared containers, the nesting limit
// counted alike in XML and binary, thousands of keys with one djb2 hash, a repeated key (the
// last value holds), the usual header and entities.
TEST_F(ScanShelf, ValidInfoPlistsOfEveryShapeAreRead) {
  const fs::path d = tmp.path() / "valid";
  const fs::path shared = tmp.path() / "shared.plist";
  // plistlib writes one object for the dictionary the array refers to 900 times.
  const auto py = zt::run("/usr/bin/python3",
                          {"-c",
                           "import plistlib, sys\n"
                           "shared = {'k%d' % i: i for i in range(500)}\n"
                           "info = {'CFBundleName': 'Zarn Atlas', 'x': [shared] * 900, 'y': [[1, 2]] * 20000}\n"
                           "open(sys.argv[1], 'wb').write(plistlib.dumps(info, fmt=plistlib.FMT_BINARY))\n",
                           shared.string()});
  ASSERT_EQ(py.code, 0) << py.err;
  zt::make_bundle_raw(d, "Atlas.app", zt::read_file(shared));
  zt::make_bundle_raw(d, "Canvas.app", zt::chained_binary_plist("Zarn Canvas", 63));
  zt::make_bundle_raw(d, "Notes.app", zt::nested_xml_plist("Zarn Notes", 63));
  std::string keys;
  for (const auto& k : zt::djb2_colliding_keys(17, 60'000)) keys += "<key>" + k + "</key><true/>";
  zt::make_bundle_raw(d, "Relay.app", zt::xml_info("Zarn Relay", "", "<dict>" + keys + "</dict>"));
  zt::make_bundle_raw(
      d, "Board.app",
      zt::xml_info("Zarn B&#x6f;ard", "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n",
               "<data>AAEC\n  Aw==</data><key>CFBundleName</key><string>Other</string><key>CFBundleName</key>"
               "<string><![CDATA[Zarn]]> Board</string><key>when</key><date>2024-05-01T12:00:00Z</date>"
               "<key>n</key><integer>-5</integer><key>r</key><real>1.5</real><key>\xc3\xa9\xf0\x9f\x98\x80</key><string>\xc3\xa9</string>"));

  auto e = env();
  e["ZARN_LIBRARY_SCAN_ROOTS"] = d.string();
  const auto r = zt::run("/usr/bin/prlimit", {"--stack=8388608", ZARN_APP_EXE, "--scan"}, e, std::chrono::seconds(20));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto shelf = ordered_json::parse(r.out);
  EXPECT_EQ(shelf["installed_count"], 5);
  for (const char* id : {"atlas", "canvas", "notes", "relay", "board"})
    EXPECT_NE(status_of(shelf, id)["installed_path"], nullptr) << id;
}

// A catalog override near its 10 MiB cap whose first entry has thousands of keys with one
// std::hash value is read in time; with one key given twice the message is the usual one.
TEST_F(ScanShelf, CatalogKeysSharingOneHashAreCheckedInTime) {
  const std::string base = zt::read_file(kCatalog);
  const std::size_t at = base.find("\"id\": \"scribe\",");
  ASSERT_NE(at, std::string::npos);
  const auto keys = zt::std_hash_colliding_keys(80'000, 88);
  ASSERT_EQ(std::hash<std::string>{}(keys.front()), std::hash<std::string>{}(keys.back()));
  std::string members;
  for (const auto& k : keys) members += nlohmann::json(k).dump() + ": 0, ";
  const std::string text = base.substr(0, at) + members + base.substr(at);
  ASSERT_LT(text.size(), std::size_t{10} << 20);
  const fs::path file = tmp.path() / "wide.json";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text, ""},
      {base.substr(0, at) + members + nlohmann::json(keys[7]).dump() + ": 1, " + base.substr(at), "catalog is not valid JSON: duplicate field `"}};
  for (const auto& [doc, error] : cases) {
    zt::write_file(file, doc);
    auto e = env();
    e["ZARN_LIBRARY_CATALOG"] = file.string();
    const auto r = zt::run(ZARN_APP_EXE, {"--scan"}, e, std::chrono::seconds(10));
    if (error.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
    } else {
      EXPECT_EQ(r.code, 101) << r.err;
      EXPECT_TRUE(r.err.starts_with("ZARN_LIBRARY_CATALOG=" + file.string() + ": " + error + base::text::excerpt(keys[7]) + "` at line 6 column "))
          << r.err.substr(0, 400);
    }
  }
}

// Catalog overrides near the cap that hold far more values or entries than a real catalog end
// in time, read or refused with the parser's sentence, within the memory goal.
TEST_F(ScanShelf, CatalogsNearTheCapEndInTime) {
  const fs::path file = tmp.path() / "crafted.json";
  for (const auto& c : zt::hostile_catalogs(zt::read_file(kCatalog))) {
    zt::write_file(file, c.text);
    auto e = env();
    e["ZARN_LIBRARY_CATALOG"] = file.string();
    const auto r = zt::run(ZARN_APP_EXE, {"--scan"}, e, std::chrono::seconds(20));
    if (!zt::kSanitized) {
      EXPECT_LT(r.max_rss_kib, 256 << 10) << c.what;
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 0) << c.what << ": " << r.err.substr(0, 400);
    } else {
      EXPECT_EQ(r.code, 101) << c.what;
      EXPECT_TRUE(r.err.starts_with("ZARN_LIBRARY_CATALOG=" + file.string() + ": " + c.error)) << c.what << ": " << r.err.substr(0, 400);
    }
  }
}

TEST_F(ScanShelf, DefaultRootsUnderTheMacRoot) {
  const fs::path mac = tmp.path() / "mac";
  zt::make_bundle(mac / "Applications", "Scribe.app", {{"CFBundleIdentifier", "studio.zarn.scribe"}});
  zt::make_bundle(home / "Applications", "Tally.app", {{"CFBundleName", "Zarn Tally"}});
  zt::make_bundle(home / "Desktop/Zarn Apps", "Relay.app", {{"CFBundleName", "Zarn Relay"}});
  zt::make_bundle(mac / "Volumes/Zarn/Applications", "Canvas.app", {{"CFBundleName", "Zarn Canvas"}});
  // The symbolic link in the home folder's Applications yields no second record.
  fs::create_directory_symlink(mac / "Applications" / "Scribe.app", home / "Applications" / "A Scribe.app");
  Env e = env();
  e.erase("ZARN_LIBRARY_SCAN_ROOTS");
  e["ZARN_MAC_ROOT"] = mac.string();
  const auto shelf = scan(e);
  EXPECT_EQ(status_of(shelf, "scribe")["installed_path"], (mac / "Applications/Scribe.app").string());
  EXPECT_EQ(status_of(shelf, "tally")["installed_path"], (home / "Applications/Tally.app").string());
  EXPECT_EQ(status_of(shelf, "relay")["installed_path"], (home / "Desktop/Zarn Apps/Relay.app").string());
  EXPECT_EQ(status_of(shelf, "canvas")["installed_path"], (mac / "Volumes/Zarn/Applications/Canvas.app").string());
  EXPECT_EQ(shelf["installed_count"], 4);

  // A scan-roots value that is not valid Unicode is ignored.
  e["ZARN_LIBRARY_SCAN_ROOTS"] = "\xff";
  EXPECT_EQ(scan(e)["installed_count"], 4);
}

}  // namespace
