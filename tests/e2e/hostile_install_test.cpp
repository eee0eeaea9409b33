// Hostile downloads installed end to end: archives and disk images made in the test, each with
// a published checksum that matches (so every check of the download passes), installed with
// --install --force over an app already in place. Whatever they hold, nothing outside the
// download folder, the data folder and Applications/Evil.app changes, the installed app stays
// whole unless a real new one replaces it, and the sentence says what was wrong.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "install/download.hpp"
#include "support/archives.hpp"
#include "support/mac_world.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kBundleId = "studio.zarn.test.evil";

enum class Kind { tar, dmg };

std::string kind_name(Kind k) { return k == Kind::tar ? "tar.gz" : "disk image"; }

// One line per member of a tree, links not followed: kind, mode, owner, size, and a regular
// file's bytes or a link's target.
std::map<std::string, std::string> tree_of(const fs::path& top, const std::vector<std::string>& left_out = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(top, ec))) return out;
  const auto describe = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                    " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p, ec).string();
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) d += " " + zt::sha256_hex(zt::read_file(p));
    return d;
  };
  out["."] = describe(top);
  if (!fs::is_directory(fs::symlink_status(top, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(top).string();
    bool skip = false;
    for (const auto& l : left_out) skip = skip || rel == l || rel.starts_with(l + "/");
    if (skip) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    out[rel] = describe(it->path());
  }
  return out;
}

std::string last_line(const std::string& text) {
  const auto lines = zt::lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

bool has_raw_controls(const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) return true;
  }
  return false;
}

class HostileInstall : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};
  int served = 0;

  fs::path work() const { return world.base() / "work"; }
  fs::path installed() const { return world.applications() / "Evil.app"; }
  fs::path secret() const { return world.home() / "secret.plist"; }

  void SetUp() override {
    fs::create_directories(work());
    // What a hostile download may point at: a secret, a folder of the user's, a look-alike app.
    zt::write_file(secret(), zt::info_plist_text("Secret", kBundleId, "SECRET-VERSION", "SECRET-BUILD"));
    zt::write_file(world.home() / "Documents/notes.txt", "the user's notes");
    zt::write_file(world.home() / "fake-contents/Info.plist",
                   zt::info_plist_text("Fake", kBundleId, "FAKE-VERSION", "FAKE-BUILD"));
    zt::write_file(world.base() / "elsewhere/Evil.app/Contents/Info.plist",
                   zt::info_plist_text("Evil", kBundleId, "6.6.6"));
    // The app already installed, version 1.0.
    serve(Kind::tar, zt::bundle_members("Evil", kBundleId, "1.0"));
    auto r = world.app({"--install", "evil"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Publishes the members as the entry's build, its checksum included.
  void serve(Kind kind, const std::vector<zt::Member>& members, int level = 6, zt::TarFormat format = zt::TarFormat::gnu) {
    const std::string file = "case" + std::to_string(served++) + (kind == Kind::tar ? ".tar.gz" : ".dmg");
    const fs::path tgz = work() / (file + ".tgz");
    zt::write_tar_gz(tgz, members, level, format);
    std::string bytes = zt::read_file(tgz);
    if (kind == Kind::dmg) bytes = "ZARN-TEST-DMG\n" + bytes;
    server.put(file, bytes);
    const json target = {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file},
                         {"kind", kind == Kind::tar ? "tar.gz" : "dmg"}, {"size", bytes.size()},
                         {"sha256", zt::sha256_hex(bytes)}, {"signing", "estate-notarized"}};
    world.write_catalog(json::array({zt::download_entry("evil", "Evil", target)}));
  }

  // Everything of the world that an install may not touch.
  std::map<std::string, std::string> canary() const {
    return tree_of(world.base(), {"work", "catalog.json", "home/Library/Caches/studio.zarn.suite",
                                  "home/Library/Application Support/studio.zarn.suite", "root/Applications/Evil.app",
                                  "root/Applications/.Evil.app.zarn-new", "root/Applications/.Evil.app.zarn-old",
                                  "root/var", "root/Volumes"});
  }

  // Installs the served build over the installed app, checking what must hold whatever the
  // build holds; gives the run.
  using Env = std::map<std::string, std::optional<std::string>>;
  zt::RunResult install_checked(const std::vector<std::string>& args = {"--install", "evil", "--force"},
                                const Env& extra = {}) {
    const auto before = canary();
    auto r = world.app(args, extra);
    EXPECT_EQ(canary(), before);
    EXPECT_TRUE(fs::is_empty(world.volumes()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed()))) << "Applications/Evil.app is no real folder";
    for (const std::string& out : {r.out, r.err, zt::read_file(world.receipts())}) {
      EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
      EXPECT_EQ(out.find("FAKE"), std::string::npos) << out;
    }
    EXPECT_FALSE(has_raw_controls(r.err)) << r.err;
    return r;
  }

  // A refused build: the message, and the installed app exactly as it was.
  void expect_refused(const std::string& message, const Env& extra = {}) {
    const auto app_before = tree_of(installed());
    auto r = install_checked({"--install", "evil", "--force"}, extra);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "install failed: " + message) << r.err;
    EXPECT_EQ(tree_of(installed()), app_before);
    EXPECT_EQ(bundle_version(), "1.0");
  }

  std::string bundle_version() const {
    const std::string plist = zt::read_file(installed() / "Contents/Info.plist");
    const auto at = plist.find("<key>CFBundleShortVersionString</key>");
    if (at == std::string::npos) return "";
    const auto start = plist.find("<string>", at) + 8;
    return plist.substr(start, plist.find("</string>", start) - start);
  }

  // A bundle in the folder NAME.app whose Info.plist calls it Evil.
  static std::vector<zt::Member> named(const std::string& folder, const std::string& version) {
    auto m = zt::bundle_members("Evil", kBundleId, version);
    for (auto& member : m) member.name = folder + member.name.substr(4);
    return m;
  }

  // Evil.app 2.0 with `extra` members added after its own.
  static std::vector<zt::Member> evil_with(const std::vector<zt::Member>& extra) {
    auto m = zt::bundle_members("Evil", kBundleId, "2.0");
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  }

  // An app of another maker already installed: NAME.app, identifier studio.zarn.test.other.NAME.
  void install_foreign(const std::string& name) const {
    zt::BundleSpec spec;
    spec.name = name;
    spec.bundle_id = "studio.zarn.test.other." + name;
    zt::make_bundle(world.applications(), spec);
  }

  // A plain build of Evil 2.0 installs over whatever the case left and places exactly its own
  // files; the other apps of Applications stay as they are.
  void expect_benign_install(Kind kind) {
    SCOPED_TRACE("a benign install afterwards (" + kind_name(kind) + ")");
    serve(kind, evil_with({}));
    auto r = install_checked();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["version"], "2.0");
    std::vector<std::string> placed;
    for (const auto& [rel, what] : tree_of(installed())) placed.push_back(rel);
    EXPECT_EQ(placed, (std::vector<std::string>{".", "Contents", "Contents/Info.plist", "Contents/MacOS",
                                                "Contents/MacOS/Evil"}));
    EXPECT_FALSE(fs::exists(world.downloads() / "evil-unpack"));
  }

  // A racer that the copy tool runs just before or just after it copies: bash with the source
  // and the destination as $1 and $2, and APPS, HOME_DIR, WORK and SECRET set.
  enum class When { before_copy, after_copy };
  Env racer(When when, const std::string& script) const {
    const fs::path file = work() / "racer.sh";
    zt::write_file(file, "set -e\nAPPS='" + world.applications().string() + "'\nHOME_DIR='" + world.home().string() +
                             "'\nWORK='" + work().string() + "'\nSECRET='" + secret().string() + "'\n" + script + "\n");
    return {{when == When::before_copy ? "ZARN_TEST_DITTO_BEFORE" : "ZARN_TEST_DITTO_AFTER", file.string()}};
  }
  fs::path hidden_new() const { return world.applications() / ".Evil.app.zarn-new"; }
  fs::path hidden_old() const { return world.applications() / ".Evil.app.zarn-old"; }
};

struct Case {
  std::string label;
  Kind kind;
  std::vector<zt::Member> members;
  std::string message;  // after "install failed: "; empty when the install succeeds
};

// Only a folder (not a link to one, not a file) named *.app is an app; nothing under
// Applications is touched before one is found.
TEST_F(HostileInstall, OnlyARealFolderIsAnApp) {
  const std::string apps = world.applications().string();
  std::vector<Case> cases;
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    const std::string none = kind == Kind::tar ? "no .app inside the archive" : "no .app inside the disk image";
    cases.push_back({"link to the home folder", kind, {zt::link_member("Evil.app", world.home().string())}, none});
    cases.push_back({"link to /", kind, {zt::link_member("Evil.app", "/")}, none});
    cases.push_back({"link to a look-alike app elsewhere", kind,
                     {zt::link_member("Evil.app", (world.base() / "elsewhere/Evil.app").string())}, none});
    cases.push_back({"link to the installed app itself", kind, {zt::link_member("Evil.app", installed().string())}, none});
    cases.push_back({"relative link out of the folder", kind, {zt::link_member("Evil.app", "../../../..")}, none});
    cases.push_back({"a 14-byte file", kind, {zt::file_member("Evil.app", "14 bytes here.")}, none});
    cases.push_back({"a link beside a folder without an .app name", kind,
                     {zt::folder_member("Evil"), zt::link_member("Evil.app", "Evil")}, none});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " (" + kind_name(c.kind) + ")");
    serve(c.kind, c.members);
    world.clear_calls();
    expect_refused(c.message);
    // Nothing was copied, moved or registered.
    EXPECT_TRUE(world.calls("ditto").empty());
    EXPECT_TRUE(world.calls("lsregister").empty());
    EXPECT_FALSE(fs::exists(world.applications() / ".Evil.app.zarn-new"));
    EXPECT_EQ(apps, world.applications().string());
  }
}

// The found app's Info.plist is its own: neither it nor Contents may be a link, and it must be a
// regular file. Nothing is removed when it is not, and nothing of what a link names is read.
TEST_F(HostileInstall, TheInfoPlistIsReadFromInsideTheApp) {
  const auto app = [](std::vector<zt::Member> extra) {
    std::vector<zt::Member> m = {zt::folder_member("Evil.app"), zt::folder_member("Evil.app/Contents/MacOS"),
                                 zt::file_member("Evil.app/Contents/MacOS/Evil", "#!/bin/sh\n", 0755)};
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  const std::string plist_link = "Evil.app/Contents/Info.plist is a link, not a file inside the app — refusing to install it";
  std::vector<Case> cases;
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    cases.push_back({"Info.plist links to a secret in the home folder", kind,
                     app({zt::folder_member("Evil.app/Contents"), zt::link_member("Evil.app/Contents/Info.plist", secret())}),
                     plist_link});
    cases.push_back({"Info.plist links to a file beside the app", kind,
                     app({zt::folder_member("Evil.app/Contents"),
                          zt::file_member("beside.plist", zt::info_plist_text("Evil", kBundleId, "FAKE-VERSION", "FAKE-BUILD")),
                          zt::link_member("Evil.app/Contents/Info.plist", "../../beside.plist")}),
                     plist_link});
    cases.push_back({"Contents links to a folder of the user's", kind,
                     {zt::folder_member("Evil.app"), zt::link_member("Evil.app/Contents", (world.home() / "fake-contents").string())},
                     "Evil.app/Contents is a link, not a folder inside the app — refusing to install it"});
    cases.push_back({"Info.plist is a folder", kind,
                     app({zt::folder_member("Evil.app/Contents"), zt::folder_member("Evil.app/Contents/Info.plist")}),
                     "Evil.app/Contents/Info.plist is not a regular file — refusing to install it"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " (" + kind_name(c.kind) + ")");
    serve(c.kind, c.members);
    expect_refused(c.message);
  }

  // A link elsewhere inside the bundle stays a link, and nothing is read through it.
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    SCOPED_TRACE("a link inside the app (" + kind_name(kind) + ")");
    serve(kind, evil_with({zt::link_member("Evil.app/Contents/MacOS/etc", "/etc"),
                           zt::link_member("Evil.app/Contents/Resources", world.home().string())}));
    auto r = install_checked();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["version"], "2.0");
    EXPECT_EQ(fs::read_symlink(installed() / "Contents/MacOS/etc"), "/etc");
    EXPECT_TRUE(fs::is_symlink(installed() / "Contents/Resources"));
    EXPECT_EQ(json::parse(zt::read_file(world.receipts()))["evil"]["installed_build"], "20");
  }
}

// A device, FIFO or socket is never placed, and an unpack folder that would hold one is gone;
// what is placed is this user's, without set-id bits or write for group and others.
TEST_F(HostileInstall, OnlyFoldersFilesAndLinksArePlaced) {
  const auto special = [](zt::Member::Kind k, const std::string& name) { return zt::node_member(name, k); };
  std::vector<Case> cases;
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    const std::string holds = kind == Kind::tar ? "the archive holds a device, FIFO or socket: "
                                                : "the app holds a device, FIFO or socket: ";
    cases.push_back({"a character device", kind, evil_with({special(zt::Member::char_device, "Evil.app/Contents/tty")}),
                     holds + "Evil.app/Contents/tty"});
    cases.push_back({"a block device", kind, evil_with({special(zt::Member::block_device, "Evil.app/Contents/MacOS/disk")}),
                     holds + "Evil.app/Contents/MacOS/disk"});
    cases.push_back({"a FIFO", kind, evil_with({special(zt::Member::fifo, "Evil.app/Contents/pipe")}),
                     holds + "Evil.app/Contents/pipe"});
  }
  cases.push_back({"a FIFO as the app", Kind::tar, {special(zt::Member::fifo, "Evil.app")},
                   "the archive holds a device, FIFO or socket: Evil.app"});
  cases.push_back({"a FIFO as the app", Kind::dmg, {special(zt::Member::fifo, "Evil.app")},
                   "no .app inside the disk image"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " (" + kind_name(c.kind) + ")");
    serve(c.kind, c.members);
    expect_refused(c.message);
    EXPECT_FALSE(fs::exists(world.downloads() / "evil-unpack"));
  }

  // Modes and owners from outside: placed, but settled.
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    SCOPED_TRACE("set-id bits, open modes and foreign owners (" + kind_name(kind) + ")");
    auto members = evil_with({zt::file_member("Evil.app/Contents/MacOS/helper", "#!/bin/sh\n", 06755),
                              zt::file_member("Evil.app/Contents/open-to-all", "x", 0777),
                              zt::file_member("Evil.app/Contents/writable", "x", 0666),
                              zt::folder_member("Evil.app/Contents/Shared", 01777),
                              zt::file_member("Evil.app/Contents/Shared/setgid", "x", 02711)});
    for (auto& m : members) m.uid = m.gid = 4321;
    serve(kind, members);
    auto r = install_checked();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bundle_version(), "2.0");
    std::size_t seen = 0;
    for (auto it = fs::recursive_directory_iterator(installed()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << it->path();
      EXPECT_EQ(st.st_gid, ::getegid()) << it->path();
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << it->path();
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u) << it->path();
      ++seen;
    }
    EXPECT_GE(seen, 9u);
    struct stat helper {};
    ASSERT_EQ(::stat((installed() / "Contents/MacOS/helper").c_str(), &helper), 0);
    EXPECT_EQ(helper.st_mode & 07777, 0755u);
  }
}

// Where a bounded run writes, each on small tmpfs mounts of a private mount namespace, so that
// a fault cannot fill the machine: the download folder on a volume of its own (mount options,
// e.g. "size=100m,nr_inodes=5000"), the volumes of disk images on another like it, and
// Applications where it is, on a volume of its own, or on the download folder's.
struct Layout {
  std::string downloads;
  std::string applications;  // empty: where it is; "same": on the download folder's volume
};

struct Bounded {
  std::string label;
  Kind kind;
  std::vector<zt::Member> members;
  Layout layout;
  std::string message;  // empty: installs
  bool keeps_download = true;  // a refusal keeps the download for the next try
};

class BoundedInstall : public HostileInstall {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs mount needs root";
    // In a chroot whose root is no mount point the new namespace's mounts cannot be made private.
    if (zt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}, world.env()).code != 0)
      GTEST_SKIP() << "no private mount namespace can be made here";
    HostileInstall::SetUp();
  }

  // Installs the case's build with --force over Evil.app 1.0. Whatever happens, nothing but the
  // download is left in the download folder, no volume of the run passes 90 % of its bytes or
  // inodes while it runs or afterwards, and Applications holds Evil.app alone: as it was after
  // a refusal, the new version after an install.
  void install_bounded(const Bounded& c) {
    SCOPED_TRACE(c.label + " (" + kind_name(c.kind) + ")");
    serve(c.kind, c.members, 9);
    const auto before = canary();
    const auto app_before = tree_of(installed());
    const fs::path err_file = work() / "stderr";
    const fs::path after = work() / ("applications-after-" + std::to_string(served));
    const fs::path mounts = work() / ("mounts-" + std::to_string(served));
    fs::create_directories(world.downloads());
    const std::string script = R"SH(
set -u
dl_opts=$1 apps_opts=$2 dl=$3 vols=$4 apps=$5 exe=$6 err=$7 out=$8 mnt=$9
mkdir -p "$mnt/dl" "$mnt/vol" "$mnt/apps" "$out"
mount -t tmpfs -o "$dl_opts" zarn-bounded "$mnt/dl" || exit 90
mount -t tmpfs -o "$dl_opts" zarn-bounded "$mnt/vol" || exit 90
mkdir "$mnt/dl/downloads"
watched="$mnt/dl $mnt/vol"
case "$apps_opts" in
  '') ;;
  same) mkdir "$mnt/dl/apps" && cp -a "$apps/." "$mnt/dl/apps/" && mount --bind "$mnt/dl/apps" "$apps" || exit 90 ;;
  *) mount -t tmpfs -o "$apps_opts" zarn-bounded "$mnt/apps" && cp -a "$apps/." "$mnt/apps/" &&
       mount --bind "$mnt/apps" "$apps" || exit 90
     watched="$watched $mnt/apps" ;;
esac
mount --bind "$mnt/dl/downloads" "$dl" && mount --bind "$mnt/vol" "$vols" || exit 90
peak=0
look() {
  for m in $watched; do
    set -- $(stat -f -c '%b %a %c %d' "$m")
    for p in $(( ($1 - $2) * 100 / $1 )) $(( ($3 - $4) * 100 / $3 )); do
      if [ "$p" -gt "$peak" ]; then peak=$p; fi
    done
  done
}
"$exe" --install evil --force >/dev/null 2>"$err" &
pid=$!
while kill -0 "$pid" 2>/dev/null; do look; sleep 0.02; done
wait "$pid"
echo "exit=$?"
look
echo "peak=$peak"
echo "downloads=$(ls -A "$dl" | tr '\n' '/')"
echo "volumes=$(ls -A "$vols" | tr '\n' '/')"
echo "applications=$(ls -A "$apps" | tr '\n' '/')"
cp -a "$apps/." "$out/"
)SH";
    auto r = zt::run("/usr/bin/unshare",
                     {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", c.layout.downloads,
                      c.layout.applications, world.downloads().string(), world.volumes().string(),
                      world.applications().string(), ZARN_APP_EXE, err_file.string(), after.string(), mounts.string()},
                     world.env(), std::chrono::seconds(120));
    const std::string err = zt::read_file(err_file);
    std::map<std::string, std::string> seen;
    for (const auto& line : zt::lines_of(r.out))
      if (const auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_TRUE(seen.contains("applications")) << r.out << r.err;
    EXPECT_EQ(canary(), before);
    const std::string download = "case" + std::to_string(served - 1) + (c.kind == Kind::tar ? ".tar.gz" : ".dmg");
    EXPECT_EQ(seen["downloads"], c.keeps_download ? download + "/" : "");
    EXPECT_EQ(seen["volumes"], "");
    EXPECT_EQ(seen["applications"], "Evil.app/");
    EXPECT_LE(std::stoi(seen["peak"]), 90);
    if (c.message.empty()) {
      EXPECT_EQ(seen["exit"], "0") << err;
      const std::string plist = zt::read_file(after / "Evil.app/Contents/Info.plist");
      EXPECT_NE(plist.find("<string>2.0</string>"), std::string::npos) << plist;
    } else {
      EXPECT_EQ(seen["exit"], "1") << err;
      EXPECT_EQ(last_line(err), "install failed: " + c.message) << err;
      EXPECT_EQ(tree_of(after / "Evil.app"), app_before);
    }
  }

  // Evil.app 2.0 with `n` more files named "f<i>", each holding `data`.
  static std::vector<zt::Member> evil_with_files(int n, const std::string& data) {
    std::vector<zt::Member> extra;
    for (int i = 0; i < n; ++i) extra.push_back(zt::file_member("Evil.app/Contents/Resources/f" + std::to_string(i), data));
    return evil_with(extra);
  }
};

// `size` bytes that do not compress.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

const std::string kRatio = "the archive unpacks to more than 32 times its size";
const std::string kImageRatio = "the disk image's app is more than 32 times the image's size";

// The unpack stops past 32 times the archive's size (and 64 MiB); the app of a disk image is
// held to the same ratio before it is copied; and a refusal leaves only the download.
TEST_F(BoundedInstall, AnUnpackIsBounded) {
  std::vector<zt::Member> many_files = evil_with({});
  for (int i = 0; i < 1000; ++i)
    many_files.push_back(zt::zeros_member("Evil.app/Contents/Resources/blob" + std::to_string(i), 1 << 20));
  const zt::Member huge = zt::zeros_member("Evil.app/Contents/MacOS/zeros", std::uint64_t{1} << 30);
  const zt::Member roomy = zt::zeros_member("Evil.app/Contents/MacOS/zeros", 48 << 20);
  const zt::Member volume_filler = zt::zeros_member("Evil.app/Contents/MacOS/zeros", 100 << 20);
  const auto small_files = evil_with_files(3000, std::string(100, 'r'));
  const std::vector<Bounded> cases = {
      {"one file of 1 GiB of zeros", Kind::tar, evil_with({huge}), {"size=200m", ""}, kRatio},
      {"1,000 files of 1 MiB of zeros", Kind::tar, many_files, {"size=200m", ""}, kRatio},
      {"48 MiB with too little room beside it", Kind::tar, evil_with({roomy}), {"size=100m", ""},
       "not enough free space to unpack the archive"},
      {"3,000 small files", Kind::tar, small_files, {"size=100m", ""}, ""},
      {"a volume of 100 MiB of zeros", Kind::dmg, evil_with({volume_filler}), {"size=200m", ""}, kImageRatio},
      {"a volume of 3,000 small files", Kind::dmg, small_files, {"size=100m", ""}, ""},
  };
  for (const auto& c : cases) install_bounded(c);
}

// Every byte the decompressor produces counts, also data that no member uses and the unpack
// skips: a hard link that declares data of its own (honoured after a pax header: one for a
// name beyond ASCII, or for a size past 8 GiB).
TEST_F(HostileInstall, EveryByteInflatedCounts) {
  const auto with_data = [](const std::string& name, std::uint64_t bytes) {
    auto m = zt::hard_link_member(name, "Evil.app/Contents/MacOS/Evil");
    m.zeros = bytes;
    return evil_with({m});
  };
  const std::vector<std::pair<std::string, std::vector<zt::Member>>> cases = {
      {"a hard link declaring 1 GiB of data", with_data("Evil.app/Contents/MacOS/ägain", std::uint64_t{1} << 30)},
      {"a hard link declaring 64 GiB of data", with_data("Evil.app/Contents/MacOS/again", std::uint64_t{64} << 30)},
  };
  for (const auto& [label, members] : cases) {
    SCOPED_TRACE(label);
    serve(Kind::tar, members, 9, zt::TarFormat::pax);
    expect_refused(kRatio);
    EXPECT_FALSE(fs::exists(world.downloads() / "evil-unpack"));
  }
}

// A file costs its size in whole blocks of the volume it lands on, and every member an inode,
// counted against the volume's free inodes with a reserve: at the unpack and at the copy.
TEST_F(BoundedInstall, FilesCostWholeBlocksAndAnInodeEach) {
  const auto one_byte_files = [](int n) { return evil_with_files(n, "x"); };
  const auto empty_files = [](int n) { return evil_with_files(n, ""); };
  const std::string no_space_copy = "not enough free space to copy the app";
  const std::string no_inodes_copy = "not enough free inodes to copy the app";
  const std::vector<Bounded> cases = {
      {"30,000 one-byte files", Kind::tar, one_byte_files(30000), {"size=300m", "size=300m"}, kRatio},
      {"30,000 one-byte files", Kind::dmg, one_byte_files(30000), {"size=300m", "size=300m"}, kImageRatio},
      {"8,000 one-byte files, Applications of 80 MiB", Kind::tar, one_byte_files(8000), {"size=300m", "size=80m"},
       no_space_copy},
      {"8,000 one-byte files, Applications of 80 MiB", Kind::dmg, one_byte_files(8000), {"size=300m", "size=80m"},
       no_space_copy},
      {"30,000 empty files, 25,000 inodes for the unpack", Kind::tar, empty_files(30000),
       {"size=300m,nr_inodes=25000", "size=300m"}, "not enough free inodes to unpack the archive"},
      {"12,000 empty files, Applications of 10,000 inodes", Kind::tar, empty_files(12000),
       {"size=300m", "size=300m,nr_inodes=10000"}, no_inodes_copy},
      {"12,000 empty files, Applications of 10,000 inodes", Kind::dmg, empty_files(12000),
       {"size=300m", "size=300m,nr_inodes=10000"}, no_inodes_copy},
      {"3,000 one-byte files", Kind::tar, one_byte_files(3000), {"size=100m,nr_inodes=10000", "size=100m,nr_inodes=10000"},
       ""},
  };
  for (const auto& c : cases) install_bounded(c);
}

// Every name of a file with several costs the whole file, against the ratio and the room.
TEST_F(BoundedInstall, HardLinksCountInFull) {
  std::vector<zt::Member> linked = evil_with({zt::zeros_member("Evil.app/Contents/Resources/blob", 8 << 20)});
  for (int i = 0; i < 117; ++i)
    linked.push_back(zt::hard_link_member("Evil.app/Contents/Resources/link" + std::to_string(i),
                                          "Evil.app/Contents/Resources/blob"));
  const auto two_names = evil_with({zt::file_member("Evil.app/Contents/Resources/a", "shared"),
                                    zt::hard_link_member("Evil.app/Contents/Resources/b", "Evil.app/Contents/Resources/a")});
  const std::vector<Bounded> cases = {
      {"an 8 MiB file and 117 hard links to it", Kind::tar, linked, {"size=200m", ""}, kRatio},
      {"an 8 MiB file and 117 hard links to it", Kind::dmg, linked, {"size=200m", ""}, kImageRatio},
      {"a file with two names", Kind::tar, two_names, {"size=100m", "size=100m"}, ""},
  };
  for (const auto& c : cases) install_bounded(c);
}

// The unpack's volume needs room for the unpack and the reserve; for the copy as well only
// when Applications lies on it.
TEST_F(BoundedInstall, TheUnpackNeedsRoomForTheCopyOnlyOnItsVolume) {
  const auto app = evil_with({zt::file_member("Evil.app/Contents/Resources/noise", noise(30 << 20, 39))});
  const std::vector<Bounded> cases = {
      {"30 MiB, Applications on a volume of its own", Kind::tar, app, {"size=140m", "size=200m"}, ""},
      {"30 MiB, Applications on the download volume", Kind::tar, app, {"size=140m", "same"},
       "not enough free space to unpack the archive and copy its app"},
  };
  for (const auto& c : cases) install_bounded(c);
}

// The download's volume keeps the reserve free while the download is written, whatever room
// Applications has; a download refused for room leaves nothing in the download folder.
TEST_F(BoundedInstall, TheDownloadKeepsTheReserveOnItsVolume) {
  const auto app = evil_with({zt::file_member("Evil.app/Contents/Resources/noise", noise(70 << 20, 40))});
  const std::string refused(install::kNoRoomForDownload);
  const std::vector<Bounded> cases = {
      {"70 MiB, downloads on a volume of 60 MiB", Kind::tar, app, {"size=60m", "size=300m"}, refused, false},
      {"70 MiB, downloads on a volume of 60 MiB", Kind::dmg, app, {"size=60m", "size=300m"}, refused, false},
      {"70 MiB, downloads on a volume of 100 MiB", Kind::tar, app, {"size=100m", "size=300m"}, refused, false},
  };
  for (const auto& c : cases) install_bounded(c);
}

// Control characters from outside never reach the terminal raw: catalog fields, names from an
// archive, and within a tool's output everything but its line breaks and tabs.
TEST_F(HostileInstall, ControlCharactersAreShownEscaped) {
  const std::string apps = world.applications().string();
  // A catalog name, with no build for this Mac.
  const std::string name("Ev\0il\n\x1b]0;pwn\x07", 14);
  world.write_catalog(json::array({zt::download_entry("evil", name, {{"platform", "windows-x86_64"}, {"kind", "exe"}})}));
  auto r = world.app({"--install", "evil"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "install failed: Ev\\0il\\n\\x1b]0;pwn\\x07 has no macOS build to install\n");

  // An app named by the archive, already there.
  const std::string odd = "Ev\x1b[31mil\n";
  serve(Kind::tar, named(odd, "3.0"));
  ASSERT_EQ(world.app({"--install", "evil"}).code, 0);
  r = world.app({"--install", "evil"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(last_line(r.err), "install failed: " + apps + "/Ev\\x1b[31mil\\n.app already exists") << r.err;
  EXPECT_FALSE(has_raw_controls(r.err)) << r.err;

  // Launching it prints its path the same way.
  fs::remove_all(installed());
  r = world.app({"--launch", "evil"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, apps + "/Ev\\x1b[31mil\\n.app\n");

  // The copy tool's own output keeps its lines; the name inside it is still escaped.
  auto members = named("Od\x1b" "d", "4.0");
  members.push_back(zt::file_member("Od\x1b" "d.app/Contents/.zarn-ditto-fail", ""));
  serve(Kind::tar, members);
  r = world.app({"--install", "evil", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("install failed: ditto failed: ditto: " + apps +
                              "/.Od\\x1bd.app.zarn-new/Contents/MacOS: Operation not permitted\n\n"))
      << r.err;
  EXPECT_FALSE(has_raw_controls(r.err)) << r.err;
}

// Of the apps at the top of a build, the one placed is the entry's own by the matching rule
// (identifiers first, then names, in name order whatever the listing's), read from its own
// Info.plist. A build without it places nothing; an app whose Info.plist cannot be read is
// never placed, even where its folder's name pairs it with the entry.
TEST_F(HostileInstall, OnlyTheEntrysOwnAppIsPlaced) {
  install_foreign("Another");
  install_foreign("Other");
  const auto other = [](const std::string& name) { return zt::bundle_members(name, "studio.zarn.other." + name, "6.6"); };
  const auto evil_plist = [](const std::string& plist) {
    auto m = evil_with({});
    for (auto& member : m)
      if (member.name == "Evil.app/Contents/Info.plist") member.data = plist;
    return m;
  };
  const std::string xml = zt::info_plist_text("Evil", kBundleId, "2.0");
  const std::string oversized = xml.substr(0, xml.rfind("</plist>")) +
                                std::string(std::size_t{4} << 20, ' ') + "</plist>\n";
  const std::string unreadable = "Evil.app has no readable Info.plist — refusing to install it";
  std::vector<Case> cases;
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    const std::string holds = kind == Kind::tar ? "the archive holds no app of Evil — only " : "the disk image holds no app of Evil — only ";
    cases.push_back({"another app's identifier and name", kind, other("Other"), holds + "Other.app"});
    auto two = other("Another");
    const auto third = other("Other");
    two.insert(two.end(), third.begin(), third.end());
    cases.push_back({"two apps, neither the entry's", kind, two, holds + "Another.app and Other.app"});
    auto many = two;
    for (const std::string n : {"Third", "Fourth", "Fifth"}) {
      const auto more = other(n);
      many.insert(many.end(), more.begin(), more.end());
    }
    cases.push_back({"five apps, none the entry's", kind, many, holds + "Another.app, Fifth.app, Fourth.app and 2 more"});
    auto beside = other("Another");
    const auto evil = evil_with({});
    beside.insert(beside.end(), evil.begin(), evil.end());
    cases.push_back({"the entry's app after another that sorts first", kind, beside, ""});
    // Another.app calls itself Evil, but Evil.app carries the entry's identifier.
    auto by_id = named("Another", "6.6");
    for (auto& member : by_id)
      if (member.name == "Another.app/Contents/Info.plist") member.data = zt::info_plist_text("Evil", "studio.zarn.other.Another", "6.6");
    by_id.insert(by_id.end(), evil.begin(), evil.end());
    cases.push_back({"an identifier before a name that sorts first", kind, by_id, ""});
    auto no_plist = evil_with({});
    std::erase_if(no_plist, [](const zt::Member& m) { return m.name == "Evil.app/Contents/Info.plist"; });
    cases.push_back({"no Info.plist", kind, no_plist, unreadable});
    cases.push_back({"an empty Info.plist", kind, evil_plist(""), unreadable});
    cases.push_back({"an Info.plist over the size cap", kind, evil_plist(oversized), unreadable});
    cases.push_back({"a bad binary list", kind, evil_plist("bplist00\x01\x02garbage that is no list"), unreadable});
    cases.push_back({"a list whose root is an array", kind,
                     evil_plist("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Evil</string></array></plist>"),
                     unreadable});
    cases.push_back({"Contents a file", kind,
                     {zt::folder_member("Evil.app"), zt::file_member("Evil.app/Contents", xml)}, unreadable});
    auto unreadable_other = other("Other");
    std::erase_if(unreadable_other, [](const zt::Member& m) { return m.name == "Other.app/Contents/Info.plist"; });
    cases.push_back({"another app without Info.plist", kind, unreadable_other, holds + "Other.app"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " (" + kind_name(c.kind) + ")");
    serve(c.kind, c.members);
    if (c.message.empty()) {
      auto r = install_checked();
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(json::parse(r.out)["installed_path"], installed().string());
      EXPECT_EQ(bundle_version(), "2.0");
      // Version 1.0 again for the cases that follow.
      serve(c.kind, zt::bundle_members("Evil", kBundleId, "1.0"));
      ASSERT_EQ(install_checked().code, 0);
    } else {
      expect_refused(c.message);
    }
    EXPECT_FALSE(fs::exists(world.downloads() / "evil-unpack"));
  }

  // An update reinstalls through the same rule.
  serve(Kind::tar, other("Other"));
  auto r = install_checked({"--update", "evil", "--reinstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(last_line(r.err), "update failed: the archive holds no app of Evil — only Other.app");

  for (const Kind kind : {Kind::tar, Kind::dmg}) expect_benign_install(kind);
}

// The app at the name a build's app takes is replaced only when it is the entry's by the same
// rule (as the scan reads it, a link followed); otherwise nothing there is touched, with or
// without --force. A copy of the entry's own that lost its Info.plist is still its own.
TEST_F(HostileInstall, OnlyTheEntrysOwnAppIsReplaced) {
  install_foreign("Other");
  fs::create_directories(world.applications() / "Broken.app/Contents/MacOS");
  fs::create_directory_symlink(world.applications() / "Other.app", world.applications() / "Linked.app");
  const std::string apps = world.applications().string();
  const auto own_as = [](const std::string& folder) {
    auto m = named(folder, "2.0");
    for (auto& member : m)
      if (member.name == folder + ".app/Contents/Info.plist") member.data = zt::info_plist_text(folder, kBundleId, "2.0");
    return m;
  };
  const std::string never = " is another app, not Evil — the Library never replaces another app";
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    for (const std::string folder : {"Other", "Broken", "Linked"}) {
      for (const bool force : {true, false}) {
        SCOPED_TRACE(folder + ".app of another app, " + (force ? "with" : "without") + " --force (" + kind_name(kind) + ")");
        serve(kind, own_as(folder));
        world.clear_calls();
        const auto app_before = tree_of(installed());
        std::vector<std::string> args = {"--install", "evil"};
        if (force) args.push_back("--force");
        auto r = install_checked(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(last_line(r.err), "install failed: " + apps + "/" + folder + ".app" + never) << r.err;
        EXPECT_EQ(tree_of(installed()), app_before);
        EXPECT_TRUE(world.calls("ditto").empty());
        EXPECT_FALSE(fs::exists(world.applications() / ("." + folder + ".app.zarn-new")));
      }
    }
    SCOPED_TRACE("the entry's own copy without its Info.plist (" + kind_name(kind) + ")");
    fs::remove(installed() / "Contents/Info.plist");
    serve(kind, evil_with({}));
    auto r = install_checked();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bundle_version(), "2.0");
  }
  for (const Kind kind : {Kind::tar, Kind::dmg}) expect_benign_install(kind);
}

// With --force the running check asks about the app actually replaced, besides the scan's
// match: here the scan's match is another copy of the entry's, which sorts first and is idle.
TEST_F(HostileInstall, TheRunningCheckAsksAboutTheReplacedApp) {
  zt::BundleSpec copy;
  copy.name = "Evil Old";
  copy.bundle_id = kBundleId;
  zt::make_bundle(world.applications(), copy);
  const std::string exe = (installed() / "Contents/MacOS/Evil").string();
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(exe.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    SCOPED_TRACE(kind_name(kind));
    serve(kind, evil_with({}));
    world.clear_calls();
    expect_refused("Evil is running (" + installed().string() +
                   ") — quit it first; the Library never replaces a running app");
    EXPECT_TRUE(world.calls("ditto").empty());
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (const Kind kind : {Kind::tar, Kind::dmg}) expect_benign_install(kind);
}

// The hidden copy is made in a folder the launcher makes itself and knows by its identity: a
// link or another folder put at the hidden name before or after the copy is never written
// through, never swapped in, and the copy made goes with the room it took.
TEST_F(HostileInstall, TheHiddenCopyIsTheFolderTheLauncherMade) {
  install_foreign("Other");
  // The folder at the hidden name moved away (one is made there to be moved when there is none).
  const std::string away =
      "mkdir -p \"$APPS/.Evil.app.zarn-new\"\nmv \"$APPS/.Evil.app.zarn-new\" \"$WORK/moved\"\n";
  struct Race {
    std::string label;
    When when;
    std::string script;
  };
  const std::vector<Race> races = {
      {"a link to another app, before the copy", When::before_copy, away + "ln -s \"$APPS/Other.app\" \"$APPS/.Evil.app.zarn-new\""},
      {"a link to a folder of the user's, before the copy", When::before_copy,
       away + "ln -s \"$HOME_DIR/Documents\" \"$APPS/.Evil.app.zarn-new\""},
      {"a dangling link, before the copy", When::before_copy, away + "ln -s \"$WORK/nowhere\" \"$APPS/.Evil.app.zarn-new\""},
      {"a link to another app, after the copy", When::after_copy, away + "ln -s Other.app \"$APPS/.Evil.app.zarn-new\""},
      {"an equal copy in another folder, after the copy", When::after_copy,
       "cp -a \"$APPS/.Evil.app.zarn-new\" \"$WORK/equal\"\n" + away + "mv \"$WORK/equal\" \"$APPS/.Evil.app.zarn-new\""},
  };
  const std::string message = hidden_new().string() + " is no longer the copy that was made — nothing was installed";
  for (const bool replacing : {true, false}) {
    for (const auto& race : races) {
      SCOPED_TRACE(race.label + (replacing ? " (replacing)" : " (nothing installed)"));
      fs::remove_all(work() / "moved");
      fs::remove_all(hidden_new());
      serve(Kind::tar, evil_with({}));
      const Env env = racer(race.when, race.script);
      if (replacing) {
        expect_refused(message, env);
      } else {
        fs::remove_all(installed());
        const auto before = canary();
        auto r = world.app({"--install", "evil"}, env);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(last_line(r.err), "install failed: " + message) << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
        EXPECT_EQ(canary(), before);
      }
      // The launcher's copy, wherever the racer moved it, is gone; nothing planted stays a link.
      EXPECT_TRUE(fs::is_empty(work() / "moved"));
      EXPECT_FALSE(fs::is_symlink(hidden_new()));
      EXPECT_TRUE(fs::is_directory(world.applications() / "Other.app/Contents"));
    }
  }
}

// What takes the app's name is the copy checked in place by the rules of its source: a source
// changed after its checks and before the copy (Info.plist, Contents, the whole app, the
// executable) gives a copy that is refused and removed, and the installed app stays as it was.
TEST_F(HostileInstall, WhatIsSwappedInIsTheCopyThatWasChecked) {
  install_foreign("Other");
  zt::write_file(work() / "other.plist", zt::info_plist_text("Other", "studio.zarn.test.other.Other", "9.0"));
  const std::string not_checked = "the copy of Evil.app is not the app that was checked — refusing to install it";
  struct Race {
    std::string label;
    std::string script;  // run on the source ($1) just before it is copied
    std::string message;
  };
  const std::vector<Race> races = {
      {"Info.plist swapped for a link to a secret",
       "rm \"$1/Contents/Info.plist\"; ln -s \"$SECRET\" \"$1/Contents/Info.plist\"",
       "Evil.app/Contents/Info.plist is a link, not a file inside the app — refusing to install it"},
      {"Contents swapped for a link to a folder of the user's",
       "mv \"$1/Contents\" \"$WORK/contents-$$\"; ln -s \"$HOME_DIR/fake-contents\" \"$1/Contents\"",
       "Evil.app/Contents is a link, not a folder inside the app — refusing to install it"},
      {"the app swapped for a link to another app", "mv \"$1\" \"$WORK/app-$$\"; ln -s \"$APPS/Other.app\" \"$1\"",
       not_checked},
      {"the app swapped for a look-alike elsewhere",
       "mv \"$1\" \"$WORK/app-$$\"; ln -s \"$WORK/../elsewhere/Evil.app\" \"$1\"", not_checked},
      {"Info.plist rewritten as another app's", "cp \"$WORK/other.plist\" \"$1/Contents/Info.plist\"", not_checked},
      {"the executable swapped for a link to a file in the home folder",
       "rm \"$1/Contents/MacOS/Evil\"; ln -s \"$HOME_DIR/Documents/notes.txt\" \"$1/Contents/MacOS/Evil\"",
       "Evil.app/Contents/MacOS/Evil is a link out of the app — refusing to install it"},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.label);
    serve(Kind::tar, evil_with({}));
    expect_refused(race.message, racer(When::before_copy, race.script));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_new())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_old())));
  }

  // The same rule for the executable holds for a build as it comes: a link out of the app is
  // refused, a link to a file inside it is not.
  auto members = zt::bundle_members("Evil", kBundleId, "2.0");
  members.back() = zt::link_member("Evil.app/Contents/MacOS/Evil", (world.home() / "Documents/notes.txt").string());
  for (const Kind kind : {Kind::tar, Kind::dmg}) {
    SCOPED_TRACE("a build whose executable links out (" + kind_name(kind) + ")");
    serve(kind, members);
    expect_refused("Evil.app/Contents/MacOS/Evil is a link out of the app — refusing to install it");
  }
  members.back() = zt::link_member("Evil.app/Contents/MacOS/Evil", "../Resources/bin/Evil");
  members.push_back(zt::folder_member("Evil.app/Contents/Resources"));
  members.push_back(zt::folder_member("Evil.app/Contents/Resources/bin"));
  members.push_back(zt::file_member("Evil.app/Contents/Resources/bin/Evil", "#!/bin/sh\n", 0755));
  serve(Kind::tar, members);
  auto r = install_checked();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(installed() / "Contents/MacOS/Evil"), "../Resources/bin/Evil");
}

// The copy that takes the name holds every member of the app that was checked, with its kind
// and size: a copy that lacks one, or holds one cut short or of another kind, is refused and
// removed, and the installed app stays as it was.
TEST_F(HostileInstall, TheCopyHoldsEveryMemberThatWasChecked) {
  const auto incomplete = [](const std::string& what) {
    return "the copy of Evil.app is incomplete (" + what + ") — nothing was installed";
  };
  struct Race {
    std::string label;
    std::string script;  // run on the copy ($2) just after it is made
    std::string message;
  };
  const std::vector<Race> races = {
      {"a file missing", "rm \"$2/Contents/Resources/data\"", incomplete("Contents/Resources/data is missing")},
      {"a file cut short", "head -c 3 \"$1/Contents/Resources/data\" > \"$2/Contents/Resources/data\"",
       incomplete("Contents/Resources/data holds 3 bytes, not 10")},
      {"a folder missing", "rm -r \"$2/Contents/Resources\"", incomplete("Contents/Resources is missing")},
      {"a file that became a folder", "rm \"$2/Contents/Resources/data\"; mkdir \"$2/Contents/Resources/data\"",
       incomplete("Contents/Resources/data is a folder, not a file")},
      {"a link that became a file", "rm \"$2/Contents/Resources/current\"; printf data > \"$2/Contents/Resources/current\"",
       incomplete("Contents/Resources/current is a file, not a link")},
  };
  const auto members = evil_with({zt::folder_member("Evil.app/Contents/Resources"),
                                  zt::file_member("Evil.app/Contents/Resources/data", "0123456789"),
                                  zt::link_member("Evil.app/Contents/Resources/current", "data")});
  for (const auto& race : races) {
    SCOPED_TRACE(race.label);
    serve(Kind::tar, members);
    expect_refused(race.message, racer(When::after_copy, race.script));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_new())));
  }
  serve(Kind::tar, members);
  auto r = install_checked();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(zt::read_file(installed() / "Contents/Resources/data"), "0123456789");
}

// Only a real folder left under the hidden old name is put back as the app; a link there,
// dangling or not, or a file, is removed without being followed and the install goes on.
TEST_F(HostileInstall, OnlyARealFolderSetAsideIsPutBack) {
  install_foreign("Other");
  struct Planted {
    std::string label;
    std::function<void()> plant;
  };
  const std::vector<Planted> planted = {
      {"a link to another app", [&] { fs::create_directory_symlink(world.applications() / "Other.app", hidden_old()); }},
      {"a relative link to another app", [&] { fs::create_directory_symlink("Other.app", hidden_old()); }},
      {"a link to a folder of the user's", [&] { fs::create_directory_symlink(world.home() / "Documents", hidden_old()); }},
      {"a dangling link", [&] { fs::create_symlink(work() / "nowhere", hidden_old()); }},
      {"a file", [&] { zt::write_file(hidden_old(), "not an app"); }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.label);
    fs::remove_all(installed());
    p.plant();
    serve(Kind::tar, evil_with({}));
    const auto before = canary();
    auto r = world.app({"--install", "evil"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed())));
    EXPECT_EQ(bundle_version(), "2.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_old())));
    EXPECT_FALSE(fs::exists(work() / "nowhere"));
    EXPECT_EQ(canary(), before);
  }

  // The app a cut-short replacement set aside comes back, and is then kept without --force.
  fs::rename(installed(), hidden_old());
  serve(Kind::tar, evil_with({}));
  auto r = world.app({"--install", "evil"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(last_line(r.err), "install failed: " + installed().string() + " already exists") << r.err;
  EXPECT_EQ(bundle_version(), "2.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_old())));
}

// A copy that fails leaves no partial copy: the room it took comes back at once, and the
// installed app (or its absence) is as it was.
TEST_F(HostileInstall, AFailedCopyLeavesNoPartialCopy) {
  struct Failure {
    std::string label;
    std::vector<zt::Member> members;
    Env env;
  };
  const std::vector<Failure> failures = {
      {"the copy tool fails", evil_with({zt::file_member("Evil.app/Contents/.zarn-ditto-fail", "")}), {}},
      {"the volume fills during the copy", evil_with({}),
       racer(When::before_copy,
             "mkdir -p \"$2\"\nhead -c 4194304 /dev/zero > \"$2/filler\"\necho \"ditto: $(pwd -P)/filler: No space left on device\" >&2\nexit 1")},
  };
  for (const bool replacing : {true, false}) {
    for (const auto& f : failures) {
      SCOPED_TRACE(f.label + (replacing ? " (replacing)" : " (nothing installed)"));
      if (!replacing) fs::remove_all(installed());
      const auto app_before = tree_of(installed());
      serve(Kind::tar, f.members);
      const auto before = canary();
      auto r = world.app({"--install", "evil", "--force"}, f.env);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find("install failed: ditto failed: ditto: "), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(hidden_new())));
      EXPECT_EQ(tree_of(installed()), app_before);
      EXPECT_EQ(canary(), before);
    }
  }
}

}  // namespace
