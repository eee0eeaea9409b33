// Install helpers: byte counts, checksums, names, headers, hdiutil output, the swap with its
// rollback, the preflight's folder search, the version reader.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <functional>

#include "install/deps.hpp"
#include "install/digest.hpp"
#include "bundle/info_plist.hpp"
#include "install/mounts.hpp"
#include "install/place.hpp"
#include "install/preflight.hpp"
#include "scan/scan.hpp"
#include "lib/install_app.hpp"
#include "lib/update_launch.hpp"
#include "support/mac_world.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// human keeps whole bytes below 1024; from there on it divides by 1024 and prints one decimal with
// KB, MB, GB or TB. For example, 1536 / 1024 = 1.5 gives "1.5 KB". TB is the largest unit, so 2^40
// × 2048 prints as "2048.0 TB" rather than moving up.
TEST(InstallHuman, Units) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {1073741824ull * 3, "3.0 GB"}, {1099511627776ull * 2048, "2048.0 TB"}};
  // Streaming n names the failing input in the report.
  for (const auto& [n, text] : cases) EXPECT_EQ(install::human(n), text) << n;
}

// hashes_match ignores letter case and white space around the text, including the Unicode no-break
// space and ideographic space. A blank or empty string never matches, not even against an empty
// one. A digest one character short, or differing only in its last digit, does not match.
TEST(InstallHashes, Matching) {
  const std::string h = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string upper = h;
  // The unsigned char cast keeps toupper defined for every byte value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install::hashes_match(h, h));
  EXPECT_TRUE(install::hashes_match(" " + upper + "\n", h));
  EXPECT_TRUE(install::hashes_match("\u00a0" + h + "\u3000", h));  // Unicode white space
  EXPECT_FALSE(install::hashes_match("   ", ""));
  EXPECT_FALSE(install::hashes_match("", ""));
  EXPECT_FALSE(install::hashes_match(h.substr(1), h));
  EXPECT_FALSE(install::hashes_match(h.substr(0, 63) + "9", h));
}

// sha256_file returns the hex digest or, on failure, the system's message text. An optional second
// argument states the expected size, which is checked before any reading.
TEST(InstallDigest, FileAndErrors) {
  zt::TempDir tmp;
  zt::write_file(tmp.path() / "f", "test");
  EXPECT_EQ(install::sha256_file(tmp.path() / "f").value(),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  zt::write_file(tmp.path() / "empty", "");
  EXPECT_EQ(install::sha256_file(tmp.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one read buffer.
  const std::string big(3 * 1048576 + 17, 'z');
  zt::write_file(tmp.path() / "big", big);
  EXPECT_EQ(install::sha256_file(tmp.path() / "big").value(), zt::sha256_hex(big));
  // These are the standard strerror texts for ENOENT and EISDIR.
  EXPECT_EQ(install::sha256_file(tmp.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(install::sha256_file(tmp.path()).error(), "Is a directory");
  // A stated size the file does not have: refused before a byte is read.
  EXPECT_EQ(install::sha256_file(tmp.path() / "f", 4).value(),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // The file holds four bytes, so a stated 4 passes and a stated 5 fails with both numbers in the
  // message.
  EXPECT_EQ(install::sha256_file(tmp.path() / "f", 5).error(), "4 bytes, not the 5 stated");
  // Only a regular file of the launcher's own: a FIFO is not waited for, a link not followed.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(install::sha256_file(tmp.path() / "fifo").error(), "not a regular file");
  fs::create_symlink(tmp.path() / "f", tmp.path() / "link");
  // The message is ELOOP's text, returned for the link rather than the digest of the file it
  // points at.
  EXPECT_EQ(install::sha256_file(tmp.path() / "link").error(), "Too many levels of symbolic links");
}

// download_file keeps only the last component of the target's file name. When that leaves "", "."
// or "..", as with "", ".", "..", "dir/" and "a/..", it falls back to the slug plus ".dmg". The
// slug is itself cut to its last component, so "../../evil" gives "evil.dmg".
TEST(InstallNames, DownloadPartAndUnpack) {
  using namespace lib::install_names;
  catalog::Target t;
  t.file = "dir/App.tar.gz";
  EXPECT_EQ(download_file(t, "app"), "App.tar.gz");
  for (const char* bad : {"", ".", "..", "dir/", "a/.."}) {
    t.file = bad;
    EXPECT_EQ(download_file(t, "app"), "app.dmg") << bad;
  }
  t.file.reset();
  EXPECT_EQ(download_file(t, "../../evil"), "evil.dmg");
  // part_file swaps only the final extension for ".part", so "App.tar.gz" keeps ".tar"; a name
  // with no extension simply gains ".part".
  EXPECT_EQ(part_file("App.tar.gz"), "App.tar.part");
  EXPECT_EQ(part_file("App.dmg"), "App.part");
  EXPECT_EQ(part_file("App"), "App.part");
  EXPECT_EQ(unpack_folder("app"), "app-unpack");
  // unpack_folder also drops leading path parts before appending "-unpack".
  EXPECT_EQ(unpack_folder("../x"), "x-unpack");
}

// parse_content_length accepts only decimal digits with an optional leading '+'. It rejects a bare
// sign, a minus, any space, hex, and 18446744073709551616, which is one more than the largest
// uint64.
TEST(InstallPreflight, ContentLengthAndArithmetic) {
  EXPECT_EQ(install::parse_content_length("123"), 123u);
  EXPECT_EQ(install::parse_content_length("+7"), 7u);
  for (const char* bad : {"", "+", "-1", "1 2", " 1", "0x10", "18446744073709551616"})
    EXPECT_FALSE(install::parse_content_length(bad).has_value()) << bad;

  catalog::Target zip;
  zip.kind = "zip";
  // Worked zip case: a size of 1000 gives download_bytes 2000 and required_bytes 4000 plus the
  // reserve. The JSON shows 67,112,864, so the reserve is 67,108,864 bytes, and 67,112,864 /
  // 1,048,576 ≈ 64.004 prints as "64.0 MB". Free space of 5000 bytes, 5000 / 1024 ≈ 4.88, prints
  // as "4.9 KB", so ok is false.
  auto p = install::assess(zip, 1000, 5000, "/Applications");
  EXPECT_EQ(p.download_bytes, 2000u);
  EXPECT_EQ(p.required_bytes, 4000u + install::kSpaceReserve);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.reason, "needs 64.0 MB free on /Applications, only 4.9 KB available");
  // The dump fixes the JSON key order; reason is present because ok is false.
  EXPECT_EQ(install::to_json(p).dump(),
            R"({"download_bytes":2000,"required_bytes":67112864,"free_bytes":5000,"volume":"/Applications","ok":false,"reason":"needs 64.0 MB free on /Applications, only 4.9 KB available"})");

  catalog::Target huge;
  huge.kind = "zip";
  // Doubling UINT64_MAX / 2 + 5 would overflow, so both byte counts are expected to stop at
  // UINT64_MAX instead of wrapping. With free space also UINT64_MAX the check passes, and reason
  // is then JSON null.
  auto h = install::assess(huge, UINT64_MAX / 2 + 5, UINT64_MAX, "/A");
  EXPECT_EQ(h.download_bytes, UINT64_MAX);
  EXPECT_EQ(h.required_bytes, UINT64_MAX);
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(install::to_json(h)["reason"], nullptr);
}

// preflight measures free space on the nearest existing ancestor of a folder that is not there
// yet, but reports the folder itself as the volume. A relative path with no existing parent is an
// error. A target with no size fails with the message naming both the feed and the server.
TEST(InstallPreflight, MeasuresNearestExistingAncestorButReportsTheFolder) {
  zt::TempDir tmp;
  catalog::Target t;
  t.size = 1;
  const fs::path folder = tmp.path() / "not/there/yet";
  auto p = install::preflight(t, folder);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->volume, folder.string());
  EXPECT_GT(p->free_bytes, 0u);
  EXPECT_EQ(install::preflight(t, "relative/none").error(), "no existing parent path");
  catalog::Target sizeless;
  EXPECT_EQ(install::preflight(sizeless, tmp.path()).error(),
            "neither the feed nor the server states a size for this download");
}

// mount_point_from_plist walks system-entities and takes the first dictionary whose mount-point is
// a string. It skips the dev-entry-only dictionary, the bare string and the integer mount-point,
// so "/Volumes/App" wins over the later "/Volumes/Other". Without any string mount-point, or when
// the text is not a plist, or when its root is an array, the result is empty.
TEST(InstallPlace, MountPointFromHdiutilOutput) {
  auto doc = [](const std::string& entities) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>system-entities</key><array>" + entities + "</array></dict></plist>";
  };
  EXPECT_EQ(install::mount_point_from_plist(doc("<dict><key>dev-entry</key><string>/dev/disk4</string></dict>"
                                                "<string>not a dict</string>"
                                                "<dict><key>mount-point</key><integer>3</integer></dict>"
                                                "<dict><key>mount-point</key><string>/Volumes/App</string></dict>"
                                                "<dict><key>mount-point</key><string>/Volumes/Other</string></dict>")),
            "/Volumes/App");
  EXPECT_FALSE(install::mount_point_from_plist(doc("<dict><key>dev-entry</key><string>x</string></dict>")));
  EXPECT_FALSE(install::mount_point_from_plist("not a property list"));
  EXPECT_FALSE(install::mount_point_from_plist(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"));
}

// mount_points_of_image gathers every string mount-point from every image whose image-path equals
// the given path exactly, in document order. The two App.dmg images give "/Volumes/App" and
// "/Volumes/App 1". "/d/App.dmg.part" is not a match, and integer mount-points are dropped.
TEST(InstallMounts, MountPointsOfTheImageFromHdiutilInfo) {
  auto image = [](const std::string& path, const std::string& entities) {
    return "<dict><key>image-path</key><string>" + path + "</string><key>system-entities</key><array>" + entities +
           "</array></dict>";
  };
  auto mount = [](const std::string& mp) { return "<dict><key>mount-point</key><string>" + mp + "</string></dict>"; };
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>images</key><array>" +
      image("/d/App.dmg", "<dict><key>dev-entry</key><string>/dev/disk4</string></dict>" + mount("/Volumes/App")) +
      image("/d/Other.dmg", mount("/Volumes/Other")) + "<string>not a dict</string>" +
      image("/d/App.dmg", mount("/Volumes/App 1") + "<dict><key>mount-point</key><integer>1</integer></dict>") +
      image("/d/App.dmg.part", mount("/Volumes/Part")) + "</array></dict></plist>";
  EXPECT_EQ(install::mount_points_of_image(doc, "/d/App.dmg"), (std::vector<std::string>{"/Volumes/App", "/Volumes/App 1"}));
  EXPECT_TRUE(install::mount_points_of_image(doc, "/d/None.dmg").empty());
  EXPECT_TRUE(install::mount_points_of_image("not a property list", "/d/App.dmg").empty());
}

// ordinary_volume accepts exactly one component directly under "/Volumes/". That component may
// start with a dot or hold non-ASCII text. It rejects "." and "..", a trailing slash, deeper or
// relative paths, other roots, the empty string, and names containing NUL, a line break, a tab or
// DEL.
TEST(InstallMounts, OnlyOrdinaryFoldersDirectlyInsideVolumes) {
  for (const std::string& mp : std::vector<std::string>{"/Volumes/App", "/Volumes/App 1", "/Volumes/.hidden", "/Volumes/Zarn…"})
    EXPECT_TRUE(install::ordinary_volume(mp)) << mp;
  for (const std::string& mp : std::vector<std::string>{"/Volumes", "/Volumes/", "/Volumes/.", "/Volumes/..", "/Volumes/a/b", "/Volumes/App/",
                               "/Volumesx/App", "/Applications/App.app", "Volumes/App", "/Volumes/../etc",
                               std::string("/Volumes/Ap\0p", 13), "/Volumes/Line\nBreak", "/Volumes/Tab\t",
                               "/Volumes/Del\x7f", ""})
    EXPECT_FALSE(install::ordinary_volume(mp)) << mp;
}

// find_app_in looks only at the top level and matches a lowercase ".app" suffix. "Foo.APP", the
// nested Deep.app and a folder named just ".app" are not found. A plain file or a directory link
// with an app name is passed over, and a missing folder gives nothing.
TEST(InstallPlace, FindAppIsTopLevelAndCaseSensitive) {
  zt::TempDir tmp;
  fs::create_directories(tmp.path() / "Foo.APP");
  fs::create_directories(tmp.path() / "sub/Deep.app");
  fs::create_directories(tmp.path() / ".app");
  EXPECT_FALSE(install::find_app_in(tmp.path()));
  // Only a folder is an app: a file or a link of that name is passed over.
  zt::write_file(tmp.path() / "Plain.app", "a file is no app");
  fs::create_directory_symlink(tmp.path() / "sub/Deep.app", tmp.path() / "Linked.app");
  EXPECT_FALSE(install::find_app_in(tmp.path()));
  fs::create_directories(tmp.path() / "Real.app");
  EXPECT_EQ(install::find_app_in(tmp.path()), tmp.path() / "Real.app");
  EXPECT_FALSE(install::find_app_in(tmp.path() / "missing"));
  // In name order, whatever the listing's.
  for (const char* name : {"Zed.app", "Alpha.app", "Mid.app"}) fs::create_directories(tmp.path() / name);
  // apps_in sorts by name whatever order the directory listing returns, and find_app_in returns
  // the first of that list, so Alpha.app wins once it exists.
  EXPECT_EQ(install::apps_in(tmp.path()), (std::vector<fs::path>{tmp.path() / "Alpha.app", tmp.path() / "Mid.app",
                                                                  tmp.path() / "Real.app", tmp.path() / "Zed.app"}));
  EXPECT_EQ(install::find_app_in(tmp.path()), tmp.path() / "Alpha.app");
}

// Which of a build's apps is the entry's: identifiers (the entry's, then the bundle map's)
// before names, in the order given; a soon entry pairs all the same; an app known only by its
// folder's name is marked so; a path that is not valid UTF-8 is never paired.
TEST(InstallPlace, PickOwnFollowsTheMatchingRule) {
  using install::deps::Bundle;
  const auto plist = [](const std::string& name, const std::string& id) {
    return "<plist><dict><key>CFBundleName</key><string>" + name + "</string><key>CFBundleIdentifier</key><string>" +
           id + "</string></dict></plist>";
  };
  catalog::Entry evil;
  evil.id = "evil";
  evil.name = "Evil";
  evil.bundle_ids = std::vector<std::string>{"studio.zarn.test.evil"};
  catalog::Entry scribe;
  scribe.id = "scribe";
  scribe.name = "Scribe";
  catalog::Entry soon = evil;
  soon.soon = true;
  // index is the position in bundles expected to be picked, or nullopt when nothing should pair.
  // identified tells whether the match came from an identifier rather than the folder's name.
  struct Case {
    std::string label;
    const catalog::Entry* entry;
    std::vector<Bundle> bundles;
    std::optional<std::size_t> index;
    bool identified;
  };
  // First case: A.app carries the entry's name, but B.app carries its identifier with different
  // case and surrounding spaces, so index 1 is picked. Scribe lists no identifiers yet still pairs
  // through "studio.zarn.scribe". The last case's \xff and \xfe bytes make the paths invalid
  // UTF-8, so even a matching identifier does not pair.
  const std::vector<Case> cases = {
      {"identifier before a name that comes first", &evil,
       {{"/x/A.app", plist("Evil", "other.a")}, {"/x/B.app", plist("B", " Studio.Zarn.Test.Evil ")}}, 1, true},
      {"the bundle map's identifier", &scribe,
       {{"/x/A.app", plist("A", "other.a")}, {"/x/Notes.app", plist("Notes", "studio.zarn.scribe")}}, 1, true},
      {"a soon entry", &soon, {{"/x/B.app", plist("B", "studio.zarn.test.evil")}}, 0, true},
      {"by the folder's name alone", &evil, {{"/x/A.app", plist("A", "other.a")}, {"/x/Evil.app", std::nullopt}}, 1, false},
      {"an Info.plist that is no dictionary", &evil, {{"/x/Evil.app", "<plist><array/></plist>"}}, 0, false},
      {"none", &evil, {{"/x/A.app", plist("A", "other.a")}, {"/x/B.app", plist("Other", "other.b")}}, std::nullopt, false},
      {"a path that is not UTF-8", &evil,
       {{"/x/\xff.app", plist("Evil", "studio.zarn.test.evil")}, {"/x/\xfe.app", plist("B", "other.b")}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto pick = install::deps::pick_own(*c.entry, c.bundles);
    // Presence is compared first, so the dereferences below run only when both sides hold a value.
    ASSERT_EQ(pick.has_value(), c.index.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->index, *c.index);
    EXPECT_EQ(pick->identified, c.identified);
  }
}

TEST(InstallPlace, ReadVersion) {
  zt::TempDir tmp;
  zt::BundleSpec s;
  s.version = "3.1";
  EXPECT_EQ(bundle::read_version(zt::make_bundle(tmp.path(), s)), "3.1");
  // A new name gives a separate bundle beside the first one. With only a build number and no
  // version set, read_version returns nothing: the build is not used in its place.
  s.name = "NoShort";
  s.version.reset();
  s.build = "99";
  EXPECT_FALSE(bundle::read_version(zt::make_bundle(tmp.path(), s)));
  EXPECT_FALSE(bundle::read_version(tmp.path() / "Missing.app"));

  // Only a regular Info.plist of at most 4 MiB is read.
  s.name = "Big";
  s.version = "4.0";
  const fs::path big = zt::make_bundle(tmp.path(), s);
  const fs::path plist = big / "Contents/Info.plist";
  const std::string xml = zt::read_file(plist);
  // head is the file up to its closing tag. padded refills it with spaces so that head, the spaces
  // and "</plist>\n" (9 characters) come to exactly size bytes.
  const std::string head = xml.substr(0, xml.rfind("</plist>"));
  const auto padded = [&](std::size_t size) {
    zt::write_file(plist, head + std::string(size - head.size() - 9, ' ') + "</plist>\n");
    ASSERT_EQ(fs::file_size(plist), size);
  };
  // A file of exactly kMaxInfoPlist bytes is still read; one byte more and no version comes back.
  padded(bundle::kMaxInfoPlist);
  EXPECT_EQ(bundle::read_version(big), "4.0");
  padded(bundle::kMaxInfoPlist + 1);
  EXPECT_FALSE(bundle::read_version(big));
}

// copy_app against a Mac root with the ditto stand-in.
class CopyAppTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  fs::path source;
  std::optional<std::string> home;
  // Two settings point the code at the world: ZARN_MAC_ROOT at the world's root, and HOME at the
  // world's home. The prior HOME is saved first so TearDown can put it back.
  void SetUp() override {
    ::setenv("ZARN_MAC_ROOT", world.root().c_str(), 1);
    // The records and locks of the placement go to the world's data folder.
    if (const char* h = std::getenv("HOME")) home = h;
    ::setenv("HOME", world.home().c_str(), 1);
    fs::create_directories(world.base() / "src");
    zt::BundleSpec s;
    s.version = "2.0";
    source = zt::make_bundle(world.base() / "src", s);
  }
  void TearDown() override {
    ::unsetenv("ZARN_MAC_ROOT");
    if (home) ::setenv("HOME", home->c_str(), 1);
  }
  // target is where the App.app built from the source is expected to land.
  fs::path target() const { return world.applications() / "App.app"; }
  // install_old places a 1.0 App.app under Applications for the replacement cases, whose source is
  // 2.0.
  void install_old() {
    zt::BundleSpec s;
    s.version = "1.0";
    zt::make_bundle(world.applications(), s);
  }
};

// With the third argument false, copy_app places a fresh copy, calls ditto once, registers the
// result with lsregister -f, and leaves no hidden names behind. A second attempt onto the existing
// App.app is refused with "already exists".
TEST_F(CopyAppTest, FreshCopyAndRefusal) {
  auto placed = install::copy_app(source, world.applications(), false);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, target());
  EXPECT_EQ(bundle::read_version(target()), "2.0");
  // Copied into a folder of its own (the tool's working folder) under the hidden name, then
  // renamed.
  EXPECT_EQ(world.calls("ditto"), (std::vector<std::vector<std::string>>{{source.string(), "."}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"App.app"});
  EXPECT_EQ(world.calls("lsregister"), (std::vector<std::vector<std::string>>{{"-f", target().string()}}));
  EXPECT_EQ(install::copy_app(source, world.applications(), false).error(), target().string() + " already exists");
}

// A replacement cut short between its renames left the installed app only under the hidden
// old name: it is back under its name before anything is copied or removed.
TEST_F(CopyAppTest, AppSetAsideIsPutBackFirst) {
  // A .zarn-ditto-fail file inside the source makes the world's ditto fail.
  zt::write_file(source / "Contents/.zarn-ditto-fail", "");
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
    fs::remove_all(target());
    install_old();
    fs::rename(target(), world.applications() / ".App.app.zarn-old");
    auto r = install::copy_app(source, world.applications(), overwrite);
    ASSERT_FALSE(r);
    // With the flag false, the error does not come from ditto, because the restored app already
    // blocks the copy. With it true, ditto is reached and fails. In both cases 1.0 is back under
    // App.app and the hidden old name is gone.
    EXPECT_EQ(r.error().starts_with("ditto failed: "), overwrite) << r.error();
    EXPECT_EQ(bundle::read_version(target()), "1.0");
    EXPECT_FALSE(fs::exists(world.applications() / ".App.app.zarn-old"));
  }
  // A name that is taken is never replaced by the copy set aside.
  fs::remove_all(world.applications());
  fs::create_directories(world.applications() / ".App.app.zarn-old");
  zt::write_file(world.applications() / "App.app", "not a bundle");
  fs::remove(source / "Contents/.zarn-ditto-fail");
  install::restore_set_aside(world.applications(), "App.app");
  EXPECT_TRUE(fs::is_directory(world.applications() / ".App.app.zarn-old"));
}

// Where the file system refuses the exchange, the two renames stand in for it.
install::Moves refused_exchange(install::Renamer rename) {
  // The exchange always fails with EINVAL, so copy_app has to fall back to the Renamer passed
  // second.
  return install::Moves{[](const fs::path&, const fs::path&, std::error_code& ec) {
                          ec = std::make_error_code(std::errc::invalid_argument);
                        },
                        std::move(rename)};
}

// The atomic exchange and the two-rename fallback must both end with App.app at 2.0 as the
// folder's only entry.
TEST_F(CopyAppTest, ReplacementLeavesOnlyTheNewCopyWithOrWithoutTheExchange) {
  const auto plain = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    fs::remove_all(target());
    install_old();
    auto r = install::copy_app(source, world.applications(), true,
                               exchange ? install::system_moves() : refused_exchange(plain));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bundle::read_version(target()), "2.0");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"App.app"});
  }
}

TEST_F(CopyAppTest, FailedFinalMoveRollsBack) {
  install_old();
  int calls = 0;
  // Each rename through the Renamer is counted. The first, which moves the old app aside,
  // succeeds; the second, which moves the new copy onto App.app, fails with EACCES. The roll-back
  // rename after that is the third call and goes through.
  auto failing_second = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (++calls == 2) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::rename(from, to, ec);
  };
  auto r = install::copy_app(source, world.applications(), true, refused_exchange(failing_second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not put the new copy in place: Permission denied");
  EXPECT_EQ(bundle::read_version(target()), "1.0");  // the old copy is back under its name
  // The new copy stays at its hidden name and the old one is back; lsregister is never called,
  // because nothing new was placed.
  EXPECT_TRUE(fs::exists(world.applications() / ".App.app.zarn-new"));
  EXPECT_FALSE(fs::exists(world.applications() / ".App.app.zarn-old"));
  EXPECT_TRUE(world.calls("lsregister").empty());
}

TEST_F(CopyAppTest, FailedMoveAsideLeavesTheInstalledApp) {
  install_old();
  // The first rename fails with EBUSY, so the old app never leaves its name and the new copy
  // remains at .zarn-new.
  auto failing_first = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
  };
  auto r = install::copy_app(source, world.applications(), true, refused_exchange(failing_first));
  EXPECT_EQ(r.error(), "could not move the old copy aside: Device or resource busy");
  EXPECT_EQ(bundle::read_version(target()), "1.0");
  EXPECT_TRUE(fs::exists(world.applications() / ".App.app.zarn-new"));
}

// ditto fails both when replacing and when installing fresh. Its partial copy is removed, and
// App.app exists afterwards only if it existed before.
TEST_F(CopyAppTest, FailedDittoRemovesItsPartialCopy) {
  zt::write_file(source / "Contents/.zarn-ditto-fail", "");
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "replacing" : "fresh");
    fs::remove_all(target());
    if (installed) install_old();
    auto r = install::copy_app(source, world.applications(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ditto failed: ditto: ")) << r.error();
    // Never a partial copy under the real name.
    EXPECT_EQ(fs::exists(target()), installed);
    if (installed) {
      EXPECT_EQ(bundle::read_version(target()), "1.0");
    }
    EXPECT_FALSE(fs::exists(world.applications() / ".App.app.zarn-new"));
  }
}

// Whatever stands at the hidden name when the copy is moved onto the app's name must be the
// folder the copy was made in: a link planted there at the last moment is taken straight back
// out, with or without the exchange, and the installed app (or the free name) stays as it was.
TEST_F(CopyAppTest, OnlyTheFolderTheCopyWasMadeInTakesTheName) {
  const fs::path other = world.applications() / "Other.app";
  const fs::path fresh = world.applications() / ".App.app.zarn-new";
  // Once a case: moves the copy away and plants a link at its name, then makes the move asked for.
  bool raced = false;
  // racing wraps a Renamer. On the first call whose source or destination is the hidden new name,
  // it moves the copy's folder to base/moved and plants a directory link to Other.app at that
  // name, then makes the requested move.
  const auto racing = [&](const install::Renamer& move) {
    // move is captured by value so it outlives the enclosing call; raced is captured by reference,
    // so only one race happens per case.
    return [&, move](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if ((from == fresh || to == fresh) && !raced) {
        raced = true;
        fs::rename(fresh, world.base() / "moved");
        fs::create_directory_symlink(other, fresh);
      }
      move(from, to, ec);
    };
  };
  const auto plain = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
  const install::Moves real = install::system_moves();
  struct Case {
    std::string label;
    bool installed;
    install::Moves moves;
  };
  // In the third case nothing is installed, so the exchange is not raced and the race lands on the
  // plain rename instead.
  const std::vector<Case> cases = {
      {"the exchange", true, {racing(real.exchange), plain}},
      {"the two renames", true, refused_exchange(racing(plain))},
      {"nothing installed", false, {real.exchange, racing(plain)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(target());
    fs::remove_all(world.base() / "moved");
    // fs::remove deletes the planted link itself, not the Other.app it points at.
    fs::remove(fresh);
    raced = false;
    if (c.installed) install_old();
    zt::BundleSpec o;
    o.name = "Other";
    // Other.app is made once and kept across cases; the check at the end of each case shows the
    // link never let it be touched.
    if (!fs::exists(other)) zt::make_bundle(world.applications(), o);
    auto r = install::copy_app(source, world.applications(), true, c.moves);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fresh.string() + " is no longer the copy that was made — nothing was installed");
    if (c.installed) {
      // symlink_status makes a link at App.app fail this check, where following it would pass.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target())));
      EXPECT_EQ(bundle::read_version(target()), "1.0");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
    EXPECT_FALSE(fs::exists(world.applications() / ".App.app.zarn-old"));
    EXPECT_TRUE(fs::is_empty(world.base() / "moved"));  // the copy went with its room
    EXPECT_EQ(bundle::read_version(other), "1.0");
  }
}

// The caller's last word on the copy, given its own Info.plist: a refusal removes the copy.
TEST_F(CopyAppTest, ARefusedCopyIsRemoved) {
  install_old();
  std::optional<std::string> seen;
  // The fifth argument is left at its default. The sixth is handed the copy's Info.plist text;
  // returning an error makes copy_app fail with exactly that text, remove the copy and keep the
  // 1.0 app.
  auto r = install::copy_app(source, world.applications(), true, install::system_moves(), {},
                             [&](const std::optional<std::string>& plist) -> std::expected<void, std::string> {
                               seen = plist;
                               return std::unexpected(std::string("not this one"));
                             });
  EXPECT_EQ(r.error(), "not this one");
  // The text handed to the check is byte for byte the source's Info.plist.
  EXPECT_EQ(seen, zt::read_file(source / "Contents/Info.plist"));
  EXPECT_EQ(bundle::read_version(target()), "1.0");
  EXPECT_FALSE(fs::exists(world.applications() / ".App.app.zarn-new"));
}

// An app from outside is looked at before anything under Applications is touched: a real
// folder of folders, regular files and links, whose Info.plist is its own.
TEST_F(CopyAppTest, OnlyARealBundleOfFoldersFilesAndLinksIsCopied) {
  // elsewhere holds a plist outside the app, for the case where the app's Info.plist is a link.
  const fs::path elsewhere = world.base() / "elsewhere";
  zt::write_file(elsewhere / "Info.plist", "<plist><dict/></plist>");
  struct Case {
    std::string label;
    std::function<fs::path()> make;  // gives the source
    std::string error;
  };
  // Each case starts from a fresh 2.0 source and a 1.0 installed app, then spoils the source.
  // Every refusal must happen before ditto runs and leave App.app as the only entry.
  const std::vector<Case> cases = {
      {"a socket inside",
       [&] {
         const fs::path sock = source / "Contents/sock";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // snprintf cuts the path to fit sun_path. bind creates the socket's node, which stays in
         // the source after close.
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         return source;
       },
       "the app holds a device, FIFO or socket: App.app/Contents/sock"},
      {"a FIFO inside",
       [&] {
         EXPECT_EQ(::mkfifo((source / "Contents/MacOS/pipe").c_str(), 0644), 0);
         return source;
       },
       "the app holds a device, FIFO or socket: App.app/Contents/MacOS/pipe"},
      {"Info.plist a link",
       [&] {
         fs::remove(source / "Contents/Info.plist");
         fs::create_symlink(elsewhere / "Info.plist", source / "Contents/Info.plist");
         return source;
       },
       "App.app/Contents/Info.plist is a link, not a file inside the app — refusing to install it"},
      {"the app a link",
       [&] {
         const fs::path link = world.base() / "links/App.app";
         fs::create_directories(link.parent_path());
         fs::create_directory_symlink(source, link);
         return link;
       },
       "App.app is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(world.base() / "src");
    fs::remove_all(world.base() / "links");
    fs::create_directories(world.base() / "src");
    zt::BundleSpec s;
    s.version = "2.0";
    source = zt::make_bundle(world.base() / "src", s);
    fs::remove_all(target());
    install_old();
    // Calls from earlier cases are cleared so that the "no ditto" check covers only this one.
    world.clear_calls();
    auto r = install::copy_app(c.make(), world.applications(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(bundle::read_version(target()), "1.0");
    EXPECT_TRUE(world.calls("ditto").empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"App.app"});
  }
}

// Before a copy: room for what the app holds plus the reserve, and no more than the ratio for
// the app of a disk image or an archive. Every name of a file with several counts in full.
TEST(InstallPlace, CheckRoomBeforeTheCopy) {
  zt::TempDir tmp;
  const fs::path app = tmp.path() / "App.app";
  zt::write_file(app / "Contents/MacOS/blob", std::string(300'000, 'x'));
  // The bounds are read here as a ratio of 32, a floor of 100,000 and a reserve of 0. The app
  // holds 300,000 bytes of file content. An image of 10,000 allows 320,000 and passes; one of
  // 9,000 allows only 288,000 and is refused. With a floor of 400,000, the 300,000 bytes fall
  // under it, so the ratio is not applied. A reserve of 2^62 exceeds any real free space.
  const platform::archive::Bounds small{32, 100'000, 0};
  using install::Packed;
  EXPECT_TRUE(install::check_room(app, tmp.path(), std::nullopt, small));
  EXPECT_TRUE(install::check_room(app, tmp.path(), Packed{Packed::disk_image, 10'000}, small));
  EXPECT_EQ(install::check_room(app, tmp.path(), Packed{Packed::disk_image, 9'000}, small).error(),
            "the disk image's app is more than 32 times the image's size");
  EXPECT_EQ(install::check_room(app, tmp.path(), Packed{Packed::archive, 9'000}, small).error(),
            "the archive's app is more than 32 times the archive's size");
  EXPECT_TRUE(install::check_room(app, tmp.path(), Packed{Packed::disk_image, 9'000}, {32, 400'000, 0}));  // under the floor
  EXPECT_EQ(install::check_room(app, tmp.path(), std::nullopt, {32, 100'000, std::uint64_t{1} << 62}).error(),
            "not enough free space to copy the app");

  // Ten names of one file cost ten copies of it.
  for (int i = 0; i < 9; ++i) fs::create_hard_link(app / "Contents/MacOS/blob", app / ("Contents/MacOS/name" + std::to_string(i)));
  EXPECT_EQ(install::check_room(app, tmp.path(), Packed{Packed::archive, 80'000}, {32, 400'000, 0}).error(),
            "the archive's app is more than 32 times the archive's size");
  EXPECT_TRUE(install::check_room(app, tmp.path(), Packed{Packed::archive, 100'000}, {32, 400'000, 0}));
}

// The version of a bundle is read from inside it: no link is followed to its Info.plist. The
// scan of installed apps reads as it always did.
TEST(InstallPlace, TheInfoPlistIsReadFromInsideTheBundle) {
  zt::TempDir tmp;
  zt::BundleSpec s;
  s.version = "7.0";
  const fs::path real = zt::make_bundle(tmp.path() / "real", s);
  s.name = "Linked";
  const fs::path plist_link = zt::make_bundle(tmp.path(), s);
  fs::remove(plist_link / "Contents/Info.plist");
  fs::create_symlink(real / "Contents/Info.plist", plist_link / "Contents/Info.plist");
  s.name = "Hollow";
  const fs::path contents_link = tmp.path() / "Hollow.app";
  // Hollow.app is a real folder; only its Contents is a link.
  fs::create_directories(contents_link);
  fs::create_directory_symlink(real / "Contents", contents_link / "Contents");
  const fs::path app_link = tmp.path() / "Alias.app";
  fs::create_directory_symlink(real, app_link);
  const fs::path fifo = tmp.path() / "Piped.app";
  fs::create_directories(fifo / "Contents");
  // A FIFO as Info.plist would block a read, so it must be refused without being opened for
  // reading.
  ASSERT_EQ(::mkfifo((fifo / "Contents/Info.plist").c_str(), 0644), 0);

  EXPECT_EQ(bundle::read_version(real), "7.0");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {plist_link, "Linked.app/Contents/Info.plist is a link, not a file inside the app"},
      {contents_link, "Hollow.app/Contents is a link, not a folder inside the app"},
      {app_link, "Alias.app is a link, not the app's own folder"},
      {fifo, "Piped.app/Contents/Info.plist is not a regular file"}};
  for (const auto& [app, error] : refused) {
    SCOPED_TRACE(app.string());
    EXPECT_EQ(bundle::read_version(app), std::nullopt);
    const auto own = bundle::own_info_plist_bytes(app);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), error);
  }
  // Absent is no error.
  fs::create_directories(tmp.path() / "Bare.app/Contents");
  // Bare.app has Contents but no Info.plist, and Missing.app does not exist. Both succeed with an
  // empty value rather than an error.
  for (const char* absent : {"Bare.app", "Missing.app"}) {
    const auto own = bundle::own_info_plist_bytes(tmp.path() / absent);
    ASSERT_TRUE(own) << own.error();
    EXPECT_FALSE(*own);
  }
  // The scan still follows links.
  const auto scanned = scan::read_info_plist(plist_link);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->version, "7.0");
}

// make_plan turns an entry and the facts about its installed copy into an action and a reason. For
// a running app on the "self" channel with an update available, the action is "open" and the
// reason uses the entry's name. A live version switches version_source to "live". A reinstall of a
// running app gets the quit-first reason instead.
TEST(UpdatePlan, SelfUpdatingRunningAppIsOpenedAndReasonsUseTheName) {
  catalog::Entry e;
  e.id = "x";
  e.name = "Ex";
  e.update = catalog::UpdateInfo{"self", "open", "library", "x", std::nullopt};
  e.release = catalog::Release{"2.0", {}, {}, {}, {}};
  lib::PlanInputs in;
  in.installed = install::deps::Match{"/Applications/Ex.app", "1.0", "1", "bundle-id"};
  in.running = true;
  in.update_available = true;
  auto p = lib::make_plan(e, in);
  EXPECT_EQ(p.action, "open");
  EXPECT_TRUE(p.running);
  // Comparing the whole dump fixes both the JSON key order and every value in the plan.
  EXPECT_EQ(lib::to_json(p).dump(),
            R"({"slug":"x","channel":"self","installed_version":"1.0","installed_path":"/Applications/Ex.app",)"
            R"("latest_version":"2.0","version_source":"catalog","update_available":true,"running":true,)"
            R"("action":"open","reason":"Ex updates itself — opening it lets its own signed updater install 2.0"})");
  in.live_version = "2.1";
  EXPECT_EQ(lib::make_plan(e, in).version_source, "live");
  in.reinstall = true;
  EXPECT_EQ(lib::make_plan(e, in).reason, "Ex is running — quit it before the Library replaces it");
}

}  // namespace
