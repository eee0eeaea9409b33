// The home folder of the launcher's own files, and the folders it uses there: without a usable
// HOME the account's home folder, without that nothing at all; a folder on the way that another
// user owns, made or may write is refused before anything is read or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uid_t kOther = 4321;
// Far longer than any of these runs takes; a run that waits on another user's lock is killed there.
constexpr std::chrono::seconds kGuard{90};

// Every path below `dir` with its type, owner, mode and size: what a run must leave as it was.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out.push_back(it->path().lexically_relative(dir).string() + " " + std::to_string(st.st_mode) + " " +
                  std::to_string(st.st_uid) + " " + std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void own_by(const fs::path& p, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  if (!fs::is_symlink(p)) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
}

class OwnHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another user are made with chown, which needs root";
    zt::BundleSpec spec;
    const fs::path src = world.base() / "src";
    fs::create_directories(src);
    zt::make_bundle(src, spec);
    const std::string bytes = zt::tar_gz_of(src);
    server.put("App.tar.gz", bytes);
    world.write_catalog(json::array({zt::download_entry(
        "app", "App",
        {{"platform", "darwin-aarch64"}, {"url", server.url("App.tar.gz")}, {"file", "App.tar.gz"},
         {"kind", "tar.gz"}, {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)},
         {"signing", "estate-notarized"}})}));
  }

  // A lock file that the test holds, as another user's install would.
  struct HeldLock {
    int fd = -1;
    explicit HeldLock(const fs::path& p) {
      fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~HeldLock() {
      if (fd >= 0) ::close(fd);
    }
  };

  zt::MacWorld world;
  zt::DownloadServer server{-1};
};

// A folder on the way to the data or download folder that another user owns, made (a link) or
// may write stops every run with a sentence naming it, and nothing is read, written or waited on.
TEST_F(OwnHome, AFolderOnTheWayThatIsNotTheUsersOwnIsRefused) {
  const fs::path library = world.home() / "Library";
  const fs::path caches = library / "Caches";
  struct Case {
    const char* what;
    fs::path refused;
    std::function<void()> make;
    std::string why;
  };
  std::optional<HeldLock> held;
  const std::vector<Case> cases = {
      {"Library of another user", library, [&] { fs::create_directories(library); own_by(library, kOther, 0755); },
       "belongs to another user"},
      {"Library that anyone may write", library, [&] { fs::create_directories(library); own_by(library, 0, 0777); },
       "may be written by other users"},
      {"Library that the group may write", library,
       [&] { fs::create_directories(library); own_by(library, 0, 0775); }, "may be written by other users"},
      {"Caches, sticky and open to all", caches, [&] { fs::create_directories(caches); own_by(caches, 0, 01777); },
       "may be written by other users"},
      {"download folder of another user", world.downloads(),
       [&] { fs::create_directories(world.downloads()); own_by(world.downloads(), kOther, 0700); },
       "belongs to another user"},
      {"data folder of another user, its placement lock held", world.data(),
       [&] {
         fs::create_directories(world.data());
         held.emplace(world.data() / "place-App.app.lock");
         own_by(world.data() / "place-App.app.lock", kOther, 0644);
         own_by(world.data(), kOther, 0755);
       },
       "belongs to another user"},
      {"Library a link another user made to a folder of the user's", library,
       [&] {
         const fs::path mine = world.base() / "my-library";
         fs::create_directories(mine);
         fs::create_directory_symlink(mine, library);
         own_by(library, kOther, 0);
       },
       "is a link made by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(world.home());
    fs::create_directories(world.home());
    held.reset();
    c.make();
    const auto before = tree_of(world.home());
    const std::string sentence = "the folder " + c.refused.string() + " " + c.why + " — it is not used";
    for (const auto& args : {std::vector<std::string>{"--install", "app"}, {"--scan"}, {"--background"}}) {
      SCOPED_TRACE(args.front());
      auto r = zt::run(ZARN_APP_EXE, args, world.env(), kGuard);
      EXPECT_EQ(r.code, 101) << r.err;
      EXPECT_EQ(zt::lines_of(r.err), std::vector<std::string>{sentence});
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(tree_of(world.home()), before);
    EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
  }
}

// Folders the launcher makes are the user's alone whatever the umask, so the next run takes them.
TEST_F(OwnHome, FoldersTheLauncherMakesAreItsOwnUnderAnyUmask) {
  const mode_t old = ::umask(0002);
  auto first = world.app({"--install", "app"});
  ::umask(old);
  ASSERT_EQ(first.code, 0) << first.err;
  for (const fs::path& p : {world.home() / "Library", world.home() / "Library/Caches", world.downloads(),
                            world.home() / "Library/Application Support", world.data()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  auto again = world.app({"--install", "app", "--force"});
  EXPECT_EQ(again.code, 0) << again.err;
}

// Runs the launcher in a private mount namespace where /tmp is `tmp` and the account's home
// folder is the world's home; the world itself is seen at /mnt/w. With `uid`, as that user.
class PrivateTmp : public OwnHome {
 protected:
  void SetUp() override {
    OwnHome::SetUp();
    if (IsSkipped()) return;
    if (zt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}, world.env()).code != 0)
      GTEST_SKIP() << "no private mount namespace can be made here";
    struct passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || !fs::is_directory(pw->pw_dir)) GTEST_SKIP() << "this account has no home folder";
    account_home = pw->pw_dir;
    fs::create_directories(tmp());
    ASSERT_EQ(::chmod(tmp().c_str(), 01777), 0);
  }
  fs::path tmp() const { return world.base() / "tmp"; }

  zt::RunResult run_private(const std::vector<std::string>& args, std::optional<std::string> home,
                            std::optional<uid_t> uid = std::nullopt) {
    const std::string script = R"SH(
set -eu
w=$1 home=$2 account=$3 tmp=$4; shift 4
mount -t tmpfs zarn-private /mnt
mkdir /mnt/w
mount --bind "$w" /mnt/w
mount --bind "$home" "$account"
mount --bind "$tmp" /tmp
exec "$@"
)SH";
    const std::string seen = "/mnt/w";
    auto env = world.env({{"HOME", home},
                          {"ZARN_MAC_ROOT", seen + "/root"},
                          {"ZARN_LIBRARY_CATALOG", seen + "/catalog.json"},
                          {"ZARN_LIBRARY_SCAN_ROOTS", seen + "/root/Applications"}});
    std::vector<std::string> argv = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                     world.base().string(), world.home().string(), account_home.string(),
                                     tmp().string()};
    if (uid) {
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid),
                               "--regid=" + std::to_string(*uid), "--clear-groups"});
    }
    argv.push_back(ZARN_APP_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return zt::run("/usr/bin/unshare", argv, env, kGuard);
  }

  fs::path account_home;
};

// HOME unset or not UTF-8: the account's home folder holds everything, and what another user
// laid out in the temporary folder (open folders, a placement lock held) is not touched.
TEST_F(PrivateTmp, WithoutAUsableHomeTheAccountsHomeFolderIsUsed) {
  const fs::path planted_data = tmp() / "Library/Application Support/studio.zarn.suite";
  const fs::path planted_downloads = tmp() / "Library/Caches/studio.zarn.suite";
  fs::create_directories(planted_data);
  fs::create_directories(planted_downloads);
  const HeldLock held(planted_data / "place-App.app.lock");
  for (const fs::path& p : {tmp() / "Library", tmp() / "Library/Application Support", planted_data,
                            tmp() / "Library/Caches", planted_downloads})
    own_by(p, kOther, 0777);
  own_by(planted_data / "place-App.app.lock", kOther, 0666);
  const auto before = tree_of(tmp());

  for (const auto& home : {std::optional<std::string>{}, std::optional<std::string>{"/home/caf\xe9"}}) {
    SCOPED_TRACE(home ? "HOME in Latin-1" : "HOME unset");
    fs::remove_all(world.home() / "Library");
    fs::remove_all(world.applications() / "App.app");
    auto r = run_private({"--install", "app"}, home);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(world.applications() / "App.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(world.receipts()));
    EXPECT_TRUE(fs::exists(world.downloads() / "App.tar.gz"));
    EXPECT_EQ(tree_of(tmp()), before);
  }
}

// An account the user database does not know, without HOME: the run stops with a sentence and
// writes nothing anywhere.
TEST_F(PrivateTmp, WithNoHomeFolderAtAllTheRunStopsAndWritesNothing) {
  constexpr uid_t kUnknown = 4242424;
  ASSERT_EQ(::getpwuid(kUnknown), nullptr);
  for (const auto& args : {std::vector<std::string>{"--install", "app"}, {"--background"}}) {
    SCOPED_TRACE(args.front());
    auto r = run_private(args, std::nullopt, kUnknown);
    EXPECT_EQ(r.code, 101) << r.err;
    EXPECT_EQ(zt::lines_of(r.err),
              std::vector<std::string>{"no home folder — HOME is not set or not valid UTF-8, and the user database "
                                       "gives this account no usable home folder"});
    EXPECT_EQ(tree_of(tmp()), std::vector<std::string>{});
    EXPECT_EQ(tree_of(world.home()), std::vector<std::string>{});
  }
}

}  // namespace
