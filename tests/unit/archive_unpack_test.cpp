// The unpack of archives from outside: nothing lands outside the folder or is written through a
// link, only folders, files and links are made, modes and owners are this user's, and the
// unpack is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "platform/archive.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using platform::archive::Refusal;

namespace {

// Each case gets its own temp dir holding the unpack folder and a sibling outside folder, so a
// member that escapes shows up there.
struct Unpack {
  zt::TempDir tmp;
  fs::path outside() const { return tmp.path() / "outside"; }
  fs::path folder() const { return tmp.path() / "unpack"; }
  // The victim file outside starts as "original"; every case checks that it is unchanged and still
  // alone.
  Unpack() {
    fs::create_directories(folder());
    zt::write_file(outside() / "victim", "original");
  }
  // Packs the members into a gzipped tar beside the folder, not inside it, and unpacks there with
  // default Bounds unless a test passes its own.
  std::expected<void, Refusal> run(const std::vector<zt::Member>& members, const platform::archive::Bounds& b = {}) {
    const fs::path archive = tmp.path() / "a.tar.gz";
    zt::write_tar_gz(archive, members, 9);
    return platform::archive::unpack_tar_gz(archive, folder(), b);
  }
};

// lstat reports a link itself rather than its target, so a link left where a file or folder was
// expected is caught; if lstat fails, the expectation fails and a zero mode comes back.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(ArchiveUnpack, NothingLeavesTheFolderOrGoesThroughALink) {
  struct Case {
    std::string label;
    std::function<std::vector<zt::Member>(const Unpack&)> members;
    // Empty means the unpack must succeed; otherwise it must refuse with this kind.
    std::optional<Refusal::Kind> refused;
    std::function<void(const Unpack&)> check;
  };
  const auto nothing = [](const Unpack&) {};
  // Members that escape by name are refused as outside, ones that would be written through a
  // planted link are refused as write, and members that replace a link or stay inside are
  // accepted.
  const std::vector<Case> cases = {
      {"an absolute name",
       [](const Unpack& u) { return std::vector{zt::file_member((u.outside() / "new").string(), "x")}; }, Refusal::outside,
       nothing},
      {"a name climbing out", [](const Unpack&) { return std::vector{zt::file_member("a/../../outside/new", "x")}; },
       Refusal::outside, nothing},
      {"a hard link to an absolute name", [](const Unpack&) { return std::vector{zt::hard_link_member("x", "/etc/passwd")}; },
       Refusal::outside, nothing},
      {"a hard link climbing out", [](const Unpack&) { return std::vector{zt::hard_link_member("x", "../outside/victim")}; },
       Refusal::outside, nothing},
      {"a hard link to an earlier member",
       [](const Unpack&) { return std::vector{zt::file_member("d/a", "data"), zt::hard_link_member("b", "d/a")}; }, std::nullopt,
       [](const Unpack& u) {
         // The hard link's target is read relative to the folder, and b must share d/a's file, not
         // be a copy of it.
         EXPECT_EQ(zt::read_file(u.folder() / "b"), "data");
         EXPECT_TRUE(fs::equivalent(u.folder() / "b", u.folder() / "d/a"));
       }},
      {"a file through a linked folder",
       [](const Unpack& u) {
         // The link d points at the outside folder, so following it would overwrite the victim
         // with d/victim.
         return std::vector{zt::link_member("d", u.outside().string()), zt::file_member("d/victim", "evil")};
       },
       Refusal::write, nothing},
      {"a hard link through a linked folder",
       [](const Unpack& u) { return std::vector{zt::link_member("d", u.outside().string()), zt::hard_link_member("h", "d/victim")}; },
       Refusal::write, nothing},
      {"a file in place of a link",
       [](const Unpack& u) {
         // The file must replace the link f, not write through it to the victim.
         return std::vector{zt::link_member("f", (u.outside() / "victim").string()), zt::file_member("f", "evil")};
       },
       std::nullopt, [](const Unpack& u) {
         EXPECT_TRUE(S_ISREG(mode_of(u.folder() / "f")));
         EXPECT_EQ(zt::read_file(u.folder() / "f"), "evil");
       }},
      {"a folder in place of a link",
       [](const Unpack& u) {
         // The folder replaces the link, so d/x lands inside rather than in outside.
         return std::vector{zt::link_member("d", u.outside().string()), zt::folder_member("d"), zt::file_member("d/x", "x")};
       },
       std::nullopt, [](const Unpack& u) {
         EXPECT_TRUE(S_ISDIR(mode_of(u.folder() / "d")));
         EXPECT_FALSE(fs::exists(u.outside() / "x"));
       }},
      {"a link is made as a link",
       [](const Unpack&) { return std::vector{zt::link_member("etc", "/etc"), zt::link_member("up", "../outside")}; },
       std::nullopt, [](const Unpack& u) {
         // Link targets are kept verbatim, even absolute or climbing ones; only writing through
         // them is barred.
         EXPECT_EQ(fs::read_symlink(u.folder() / "etc"), "/etc");
         EXPECT_EQ(fs::read_symlink(u.folder() / "up"), "../outside");
       }},
      {"a name longer than a file system allows",
       [](const Unpack&) { return std::vector{zt::file_member("d/" + std::string(300, 'n'), "x")}; }, Refusal::write,
       nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture for each case, so nothing one case leaves behind affects the next.
    Unpack u;
    auto r = u.run(c.members(u));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.refused) << r.error().text;
    } else {
      ASSERT_TRUE(r) << r.error().text;
    }
    // The shared checks also run for refused cases, where a partial unpack must still have touched
    // nothing outside.
    c.check(u);
    EXPECT_EQ(zt::read_file(u.outside() / "victim"), "original");
    std::vector<std::string> outside;
    // Any new file outside, whatever its name, makes this list longer than the single expected
    // entry.
    for (const auto& e : fs::directory_iterator(u.outside())) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"victim"});
  }
}

// Names beyond ASCII, in the pax form (UTF-8 in extended headers, as bsdtar writes them) and
// the GNU form (the bytes as they are), long ones included.
TEST(ArchiveUnpack, NamesOfEveryFormAreKept) {
  const std::string lproj = "App.app/Contents/Resources/日本語.lproj";
  // Two 120-character parts put the path past the plain tar name fields, so each format must use
  // its long-name form.
  const std::string deep = "App.app/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/ü";
  for (const auto format : {zt::TarFormat::pax, zt::TarFormat::gnu}) {
    Unpack u;
    const fs::path archive = u.tmp.path() / "names.tar.gz";
    zt::write_tar_gz(archive,
                     {zt::file_member(lproj + "/Localizable.strings", "ja"), zt::file_member(deep, "deep"),
                      zt::link_member("App.app/Contents/Resources/link-ü", "日本語.lproj"),
                      zt::hard_link_member("App.app/hard-ü", lproj + "/Localizable.strings")},
                     6, format);
    auto r = platform::archive::unpack_tar_gz(archive, u.folder());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(zt::read_file(u.folder() / lproj / "Localizable.strings"), "ja");
    EXPECT_EQ(zt::read_file(u.folder() / deep), "deep");
    // The link's target keeps its non-ASCII bytes unchanged.
    EXPECT_EQ(fs::read_symlink(u.folder() / "App.app/Contents/Resources/link-ü"), "日本語.lproj");
    EXPECT_EQ(zt::read_file(u.folder() / "App.app/hard-ü"), "ja");
  }
}

TEST(ArchiveUnpack, OnlyFoldersFilesAndLinksWithModesAndOwnersOfThisUser) {
  // Character devices, block devices and fifos are each refused as special, the refusal names the
  // member, and nothing is left at its path.
  for (const auto kind : {zt::Member::char_device, zt::Member::block_device, zt::Member::fifo}) {
    Unpack u;
    auto r = u.run({zt::folder_member("App.app/Contents"), zt::node_member("App.app/Contents/node", kind)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::special);
    EXPECT_EQ(r.error().member, "App.app/Contents/node");
    std::error_code ec;
    // symlink_status with an error code reports a missing path as not existing instead of
    // throwing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(u.folder() / "App.app/Contents/node", ec)));
  }

  Unpack u;
  std::vector<zt::Member> members = {zt::file_member("setid", "x", 06755), zt::file_member("open", "x", 0666),
                                     zt::file_member("all", "x", 0777), zt::folder_member("shared", 01777),
                                     zt::folder_member("closed", 0500), zt::file_member("closed/inside", "x", 0400)};
  // Every member carries a foreign owner, yet the unpacked entries must belong to the effective
  // user and group.
  for (auto& m : members) m.uid = m.gid = 4321;
  auto r = u.run(members);
  ASSERT_TRUE(r) << r.error().text;
  // Set-id and sticky bits are dropped and group and other lose write; a folder's owner gains
  // write (0500 becomes 0700), but a file's mode 0400 stays.
  const std::vector<std::pair<std::string, mode_t>> modes = {{"setid", 0755}, {"open", 0644}, {"all", 0755},
                                                             {"shared", 0755}, {"closed", 0700}, {"closed/inside", 0400}};
  for (const auto& [name, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((u.folder() / name).c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_gid, ::getegid()) << name;
  }
}

TEST(ArchiveUnpack, BoundedByTheArchiveSizeAndTheRoomLeft) {
  // 8 << 20 is 8 MiB.
  const zt::Member zeros = zt::zeros_member("App.app/zeros", 8 << 20);
  {
    // 8 MiB of zeros pack into a few KiB: past 32 times that and past a floor of 1 MiB.
    Unpack u;
    // Bounds are given as ratio, floor and reserve, in the order the comments name them.
    auto r = u.run({zeros}, {32, 1 << 20, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::too_large);
    // The partial file stays at or under 2 MiB, well short of the member's 8 MiB.
    EXPECT_LE(fs::file_size(u.folder() / "App.app/zeros"), std::uint64_t{2} << 20);
  }
  {
    // Under the floor, the ratio does not count.
    Unpack u;
    // A 16 MiB floor is above the 8 MiB the member unpacks to.
    EXPECT_TRUE(u.run({zeros}, {32, 16 << 20, 0}));
  }
  {
    // A volume that cannot hold a second copy plus the reserve.
    Unpack u;
    // A reserve of half the largest 64-bit value is more than any volume can have free.
    auto r = u.run({zeros}, {32, 16 << 20, std::numeric_limits<std::uint64_t>::max() / 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::no_room);
  }
  {
    // A sparse file counts as far as it reaches, holes included.
    Unpack u;
    const fs::path src = u.tmp.path() / "src";
    fs::create_directories(src);
    // truncate makes a 1 GiB file of holes and tar -S stores it sparsely, so the archive stays
    // under 1 MiB while it unpacks to 1 GiB.
    ASSERT_EQ(zt::run("/usr/bin/truncate", {"-s", "1G", (src / "sparse").string()}).code, 0);
    const fs::path archive = u.tmp.path() / "sparse.tar.gz";
    ASSERT_EQ(zt::run("/usr/bin/tar", {"-cSzf", archive.string(), "-C", src.string(), "sparse"}).code, 0);
    ASSERT_LT(fs::file_size(archive), std::uint64_t{1} << 20);
    // Refused under the default bounds.
    auto r = platform::archive::unpack_tar_gz(archive, u.folder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::too_large);
  }
  {
    // Only gzip-compressed tar archives.
    Unpack u;
    const fs::path src = u.tmp.path() / "src";
    zt::write_file(src / "f", "x");
    const fs::path archive = u.tmp.path() / "plain.tar";
    // A plain tar without gzip is refused as unreadable, and its member is not written.
    ASSERT_EQ(zt::run("/usr/bin/tar", {"-cf", archive.string(), "-C", src.string(), "f"}).code, 0);
    auto r = platform::archive::unpack_tar_gz(archive, u.folder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::unreadable);
    EXPECT_FALSE(fs::exists(u.folder() / "f"));
  }
}

}  // namespace
